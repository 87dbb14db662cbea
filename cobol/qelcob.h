/* qelcob.h - declares the file handler QELFH ahead of libcob.h, for the C
 * that cobc generates: `cobc -fcallfh=QELFH -A -include<this file>` gives
 * the declaration to every program of a source.  cobc 3.1.2 declares the
 * handler only in programs with files of their own, and a program that
 * uses another's files (EXTERNAL, GLOBAL, LINKAGE) calls it undeclared.
 * The declaration names no parameters so that it needs no type of
 * libcob.h; the generated prototype that may follow agrees with it. */
#ifndef QELCOB_H
#define QELCOB_H
extern int QELFH();
#endif
