/*
 * workers.h - the command workers the router dispatches to.
 *
 * Each worker takes the address of its command's parameter block (the
 * XxxParms structs of qelldm.h) and returns a severity code in its low 16
 * bits.  The worker of a command is defined in the module of its subsystem;
 * until it exists, the command's slot of the dispatch table (qelldm.cpp)
 * holds LdmNoWorker, and each worker replaces its slot when it lands.
 */
#ifndef QEL_ENTRY_WORKERS_H
#define QEL_ENTRY_WORKERS_H

#include <cstdint>

using LdmWorker = uint32_t (*)(void *pParms);

// The empty slot (every command whose worker does not exist yet).  The
// router does not call it: it answers such a slot itself, with reply 0x1251
// carrying the function code (LdmNoWorkerAnswer), as it answers codes
// outside 0-50.  Called directly it answers with code 49 carried.
uint32_t LdmNoWorker(void *pParms);
// The answer of a function code that has no worker: reply 0x1251 (severity
// 16) with the code as its code point; returns 16 or the larger severity of
// a failed log.
uint16_t LdmNoWorkerAnswer(int32_t functionCode);

// The worker a test program has put into the slot of functionCode (0-50), or
// null for the table's own.  The data manager's own definition is weak and
// answers null; a test program that links tests/entry/support_router.cpp
// gets that file's definition instead, and with it a way to put workers into
// slots.  libqelldm.so does not export it, so nothing outside the library
// can replace a slot.
LdmWorker LdmRouterTestSlot(int32_t functionCode);

// Function codes and their workers (41-43 share w_DDMForceBuffer, 44-48
// share w_DDMTruncFile).
uint32_t w_DDMCloseRF(void *pParms);          // 0
uint32_t w_DDMClrFil(void *pParms);           // 1
uint32_t w_DDMCopyFile(void *pParms);         // 2
uint32_t w_DDMCreateAltIndex(void *pParms);   // 3
uint32_t w_DDMCreateRecFile(void *pParms);    // 4
uint32_t w_DDMDelFil(void *pParms);           // 5
uint32_t w_DDMDelRec(void *pParms);           // 6
uint32_t w_DDMQueryFileInfo(void *pParms);    // 7
uint32_t w_DDMQueryPathInfo(void *pParms);    // 8
uint32_t w_DDMGetRec(void *pParms);           // 9
uint32_t w_DDMInsRecEF(void *pParms);         // 10
uint32_t w_DDMInsRecKy(void *pParms);         // 11
uint32_t w_DDMInsRecNb(void *pParms);         // 12
uint32_t w_DDMLodRecF(void *pParms);          // 13
uint32_t w_DDMLodRecNxt(void *pParms);        // 14
uint32_t w_DDMModRec(void *pParms);           // 15
uint32_t w_DDMOpenRF(void *pParms);           // 16
uint32_t w_DDMRnmFil(void *pParms);           // 17
uint32_t w_DDMSetBOF(void *pParms);           // 18
uint32_t w_DDMSetEOF(void *pParms);           // 19
uint32_t w_DDMSetFileInfo(void *pParms);      // 20
uint32_t w_DDMSetFrs(void *pParms);           // 21
uint32_t w_DDMSetKey(void *pParms);           // 22
uint32_t w_DDMSetKeyFr(void *pParms);         // 23
uint32_t w_DDMSetKeyLm(void *pParms);         // 24
uint32_t w_DDMSetKeyLs(void *pParms);         // 25
uint32_t w_DDMSetKeyNx(void *pParms);         // 26
uint32_t w_DDMSetKeyPr(void *pParms);         // 27
uint32_t w_DDMSetLst(void *pParms);           // 28
uint32_t w_DDMSetMns(void *pParms);           // 29
uint32_t w_DDMSetNbr(void *pParms);           // 30
uint32_t w_DDMSetNxt(void *pParms);           // 31
uint32_t w_DDMSetNxtKe(void *pParms);         // 32
uint32_t w_DDMSetPathInfo(void *pParms);      // 33
uint32_t w_DDMSetPls(void *pParms);           // 34
uint32_t w_DDMSetPrv(void *pParms);           // 35
uint32_t w_DDMSetUpdKy(void *pParms);         // 36
uint32_t w_DDMSetUpdNb(void *pParms);         // 37
uint32_t w_DDMUldRecF(void *pParms);          // 38
uint32_t w_DDMUldRecNxt(void *pParms);        // 39
uint32_t w_DDMUnlImpLk(void *pParms);         // 40
uint32_t w_DDMForceBuffer(void *pParms);      // 41, 42, 43
uint32_t w_DDMTruncFile(void *pParms);        // 44, 45, 46, 47, 48
uint32_t w_DDMQueryOpens(void *pParms);       // 49
uint32_t w_DDMConvert(void *pParms);          // 50

#endif
