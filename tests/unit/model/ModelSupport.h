#ifndef BRENQUIL_TESTS_UNIT_MODEL_MODELSUPPORT_H
#define BRENQUIL_TESTS_UNIT_MODEL_MODELSUPPORT_H

#include "platform/HxLogWrapper.h"
#include "NetSerializer.h"
#include "Run.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>

// Expected file content, written value by value in the file's encodings
// (host order), so a test states a layout rather than a dump.
struct Bytes
{
    std::string data;

    template <typename T> Bytes& raw(const T& value)
    {
        data.append(reinterpret_cast<const char*>(&value), sizeof(T));
        return *this;
    }
    Bytes& u8(unsigned char v) { return raw(v); }
    Bytes& u32(unsigned int v) { return raw(v); }
    Bytes& u64(unsigned long long v) { return raw(v); }
    Bytes& str(const wchar_t* text)
    {
        unsigned long long n = std::wcslen(text);
        raw(n);
        data.append(reinterpret_cast<const char*>(text), n * sizeof(wchar_t));
        return *this;
    }
    Bytes& bytes(std::initializer_list<unsigned char> list)
    {
        for (unsigned char b : list)
            data.push_back(static_cast<char>(b));
        return *this;
    }
};

// The bytes that fn writes through a serializer on a real file.
inline std::string written(const std::function<void(CNetSerializer&)>& fn)
{
    TempDir dir;
    CNetSerializer s;
    EXPECT_EQ(s.Open((dir / "f").c_str(), "wb"), eNetOk);
    fn(s);
    EXPECT_EQ(s.Close(), eNetOk);
    return readFile(dir / "f");
}

// A scratch file holding content, opened for reading.
class ReadFixture
{
public:
    explicit ReadFixture(const std::string& content)
    {
        writeFile(m_dir / "f", content);
        EXPECT_EQ(s.Open((m_dir / "f").c_str(), "rb"), eNetOk);
    }
    TempDir m_dir;
    CNetSerializer s;
};

// Records the trace of a test at level MAX.
class TraceCapture
{
public:
    TraceCapture()
    {
        writeFile(m_dir / "QelTrace.properties", "trace.level = MAX\ntrace.file = t.log\n");
        HxLogWrapper::initialize((m_dir / "QelTrace.properties").c_str());
    }
    ~TraceCapture() { HxLogWrapper::shutdown(); }
    std::string text() const { return readFile(m_dir / "t.log"); }
    bool has(const std::string& line) const { return text().find(line) != std::string::npos; }

private:
    TempDir m_dir;
};

#endif
