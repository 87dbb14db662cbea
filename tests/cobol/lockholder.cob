      *> The first of two programs sharing one indexed file: it creates the
      *> file, holds record 0001 READ WITH LOCK until the other program has
      *> seen status 51 on it, releases it with REWRITE, then adds 1 to the
      *> counter of record 0002 in 200 locked updates, racing the other.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. lockholder.
       ENVIRONMENT DIVISION.
       INPUT-OUTPUT SECTION.
       FILE-CONTROL.
           SELECT CNT ASSIGN TO "counters.idx"
               ORGANIZATION IS INDEXED
               ACCESS MODE IS RANDOM
               RECORD KEY IS K-ID
               LOCK MODE IS MANUAL
               FILE STATUS IS FS.
           SELECT FLAG ASSIGN TO FLAG-NAME
               ORGANIZATION IS SEQUENTIAL
               FILE STATUS IS FS-FLAG.
       DATA DIVISION.
       FILE SECTION.
       FD CNT.
       01 K-REC.
          05 K-ID    PIC X(4).
          05 K-COUNT PIC 9(6).
       FD FLAG.
       01 F-REC PIC X(4).
       WORKING-STORAGE SECTION.
       01 FS      PIC XX.
       01 FS-FLAG PIC XX.
       01 FLAG-NAME PIC X(20).
       01 N       PIC 9(4).
       01 TRIES   PIC 9(6).
       01 PAUSE-NS PIC 9(9) COMP-5 VALUE 2000000.
       PROCEDURE DIVISION.
           OPEN OUTPUT CNT
           MOVE "0001" TO K-ID
           MOVE 0 TO K-COUNT
           WRITE K-REC
           MOVE "0002" TO K-ID
           WRITE K-REC
           CLOSE CNT
           DISPLAY "created " FS

           OPEN I-O CNT
           MOVE "0001" TO K-ID
           READ CNT WITH LOCK
           DISPLAY "holder read with lock " FS " " K-COUNT
           MOVE "locked.flg" TO FLAG-NAME
           PERFORM RAISE-FLAG
           MOVE "seen.flg" TO FLAG-NAME
           PERFORM WAIT-FLAG
           ADD 1 TO K-COUNT
           REWRITE K-REC
           DISPLAY "holder rewrite " FS
           MOVE "released.flg" TO FLAG-NAME
           PERFORM RAISE-FLAG

           PERFORM VARYING N FROM 1 BY 1 UNTIL N > 200
               PERFORM UPDATE-COUNTER
           END-PERFORM
           DISPLAY "holder updates done"
           MOVE "waiterdone.flg" TO FLAG-NAME
           PERFORM WAIT-FLAG
           MOVE "0002" TO K-ID
           READ CNT
           DISPLAY "counter " FS " " K-COUNT
           MOVE "0001" TO K-ID
           READ CNT
           DISPLAY "record 0001 " FS " " K-COUNT
           CLOSE CNT
           STOP RUN.

       UPDATE-COUNTER.
           MOVE 0 TO TRIES
           MOVE "51" TO FS
           PERFORM UNTIL FS NOT = "51"
               MOVE "0002" TO K-ID
               READ CNT WITH LOCK
               IF FS = "51"
                   ADD 1 TO TRIES
                   CALL "CBL_GC_NANOSLEEP" USING PAUSE-NS
               END-IF
           END-PERFORM
           IF FS NOT = "00"
               DISPLAY "update read " FS
           END-IF
           ADD 1 TO K-COUNT
           REWRITE K-REC
           IF FS NOT = "00"
               DISPLAY "update rewrite " FS
           END-IF.

       RAISE-FLAG.
           OPEN OUTPUT FLAG
           MOVE "flag" TO F-REC
           WRITE F-REC
           CLOSE FLAG.

       WAIT-FLAG.
           MOVE "35" TO FS-FLAG
           PERFORM UNTIL FS-FLAG = "00"
               OPEN INPUT FLAG
               IF FS-FLAG = "00"
                   CLOSE FLAG
               ELSE
                   CALL "CBL_GC_NANOSLEEP" USING PAUSE-NS
               END-IF
           END-PERFORM.
