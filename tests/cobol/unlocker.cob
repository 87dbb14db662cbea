      *> UNLOCK between programs: holds record 0001 READ WITH LOCK, lets
      *> unlockpeer try it (status 51), releases it with UNLOCK and lets
      *> the peer try again (00).  The peer runs while this program waits
      *> for it, so the order is fixed.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. unlocker.
       ENVIRONMENT DIVISION.
       INPUT-OUTPUT SECTION.
       FILE-CONTROL.
           SELECT F ASSIGN TO "unlock.idx"
               ORGANIZATION IS INDEXED
               ACCESS MODE IS DYNAMIC
               RECORD KEY IS K
               LOCK MODE IS MANUAL
               FILE STATUS IS FS.
       DATA DIVISION.
       FILE SECTION.
       FD F.
       01 R.
          05 K PIC X(4).
          05 T PIC X(10).
       WORKING-STORAGE SECTION.
       01 FS PIC XX.
       PROCEDURE DIVISION.
           OPEN OUTPUT F
           MOVE "0001" TO K
           MOVE "one" TO T
           WRITE R
           CLOSE F
           OPEN I-O F
           MOVE "0001" TO K
           READ F WITH LOCK
           DISPLAY "holder read with lock " FS
           CALL "SYSTEM" USING "../unlockpeer.ours"
           UNLOCK F
           DISPLAY "holder unlock " FS
           CALL "SYSTEM" USING "../unlockpeer.ours"
           CLOSE F
           STOP RUN.
