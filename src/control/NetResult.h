#ifndef BRENQUIL_NETRESULT_H
#define BRENQUIL_NETRESULT_H

// The result code of every operation that can fail.
enum eNetResult
{
    eNetOk = 0,
    eNetErrInternal = 1,
    eNetErrMultipleMode = 2,
    eNetErrWrongParams = 3,
    eNetErrOutputFileWriting = 4,
    eNetErrOutputFileReading = 5,
    eNetCacheDirDontExist = 6,
    eNetCacheFileSignaturesDontExist = 7,
    eNetCacheFileNetConfigDontExist = 8,
    eNetXmlFileUnableToRead = 9,
    eNetXmlFileParsingError = 10,
    eNetXmlFileIllegalOption = 11,
    eNetXmlFileInvalidAttribute = 12,
    eNetXmlFileEmptyElement = 13,
    eNetSerializeUnknownVersion = 14,
    eNetSerializeUnableToOpenFile = 15,
    eNetSerializeUnableToCloseFile = 16,
    eNetReportUnableToOpenFile = 17,
    eNetUnableToDeleteFile = 18,
    eNetSkippingProcess = 19,
    eNetPrerequisiteFail = 20,
    eNetNotSupported = 21,
    eNetCanNotGetuser = 22,
    eNetOpenFileFailed = 23,
};

extern const char* const eNetResultStr[];
extern const int eNetResultInt[];

// 24: the number of codes and the length of both tables.
int GetResultCodeCount();
// The name of the code, "" outside 0 to 23.
const char* GetResultTextCode(int code);
// The exit value of the code, 8 outside 0 to 23.
int GetResultIntCode(int code);

#endif
