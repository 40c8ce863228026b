/*
 * Maps a result code to its name and to the exit value of the process, through two tables indexed
 * by the code itself. Both lookups check the range first, so a code from outside the enum gets a
 * fallback: 6 gives "eNetCacheDirDontExist" and 51, while 24 gives "" and 8.
 */
#include "control/NetResult.h"

const char* const eNetResultStr[] = {
    "eNetOk",
    "eNetErrInternal",
    "eNetErrMultipleMode",
    "eNetErrWrongParams",
    "eNetErrOutputFileWriting",
    "eNetErrOutputFileReading",
    "eNetCacheDirDontExist",
    "eNetCacheFileSignaturesDontExist",
    "eNetCacheFileNetConfigDontExist",
    "eNetXmlFileUnableToRead",
    "eNetXmlFileParsingError",
    "eNetXmlFileIllegalOption",
    "eNetXmlFileInvalidAttribute",
    "eNetXmlFileEmptyElement",
    "eNetSerializeUnknownVersion",
    "eNetSerializeUnableToOpenFile",
    "eNetSerializeUnableToCloseFile",
    "eNetReportUnableToOpenFile",
    "eNetUnableToDeleteFile",
    "eNetSkippingProcess",
    "eNetPrerequisiteFail",
    "eNetNotSupported",
    "eNetCanNotGetuser",
    "eNetOpenFileFailed",
};

// Several codes share an exit value, so it cannot be turned back into a code: 18 stands for five
// of them.
const int eNetResultInt[] = {
    0,  // eNetOk
    8,  // eNetErrInternal
    1,  // eNetErrMultipleMode
    1,  // eNetErrWrongParams
    4,  // eNetErrOutputFileWriting
    4,  // eNetErrOutputFileReading
    51, // eNetCacheDirDontExist
    51, // eNetCacheFileSignaturesDontExist
    51, // eNetCacheFileNetConfigDontExist
    5,  // eNetXmlFileUnableToRead
    2,  // eNetXmlFileParsingError
    53, // eNetXmlFileIllegalOption
    26, // eNetXmlFileInvalidAttribute
    36, // eNetXmlFileEmptyElement
    26, // eNetSerializeUnknownVersion
    18, // eNetSerializeUnableToOpenFile
    18, // eNetSerializeUnableToCloseFile
    18, // eNetReportUnableToOpenFile
    20, // eNetUnableToDeleteFile
    8,  // eNetSkippingProcess
    55, // eNetPrerequisiteFail
    55, // eNetNotSupported
    18, // eNetCanNotGetuser
    18, // eNetOpenFileFailed
};

// These check the lengths only. The order of both tables has to follow the enum, and a new code
// changes both tables, both asserts and GetResultCodeCount.
static_assert(sizeof eNetResultStr / sizeof eNetResultStr[0] == 24, "one name per code");
static_assert(sizeof eNetResultInt / sizeof eNetResultInt[0] == 24, "one exit value per code");

int GetResultCodeCount()
{
    return 24;
}

const char* GetResultTextCode(int code)
{
    if (code >= 0 && code < GetResultCodeCount())
        return eNetResultStr[code];
    return "";
}

int GetResultIntCode(int code)
{
    if (code >= 0 && code < GetResultCodeCount())
        return eNetResultInt[code];
    // Falls back to the entry of eNetErrInternal, so an unknown code never ends as success.
    return eNetResultInt[eNetErrInternal];
}
