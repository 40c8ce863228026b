#ifndef BRENQUIL_NETSETUPNOTICE_H
#define BRENQUIL_NETSETUPNOTICE_H

#include "control/NetLogger.h"

class CNetSignature;
class String;

// Tells a setup input value that is accepted but can never do what it says
// (a misspelt state name, a size that is no number, an address that is no
// address): one line "brenquil: <text>" on standard error and the same text
// in the trace at MIN, in log's scope. The setup goes on as before.
void NetSetupNotice(CNetLogger& log, CNetTraceAt at, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Tells what of a signature that setup stores can never match as written:
// a size (sizeText, when the input has one) that is no number or has
// trailing text, a name that is no absolute path or names no file now.
void NetSetupCheckSignature(CNetLogger& log, const CNetSignature& signature, const String* sizeText);

#endif
