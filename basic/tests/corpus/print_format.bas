' The PRINT list: a comma pads to the next multiple of 14 (none when already there, an empty
' text included), TAB pads the line to a length and a leading TAB counts from the start of the
' line whatever the channel's number, SPC makes spaces.
PUBLIC FUNCTION Test
  OPEN "print.txt" FOR OUTPUT AS #1
  OPEN "print12.txt" FOR OUTPUT AS #12
  PRINT #1, "abcdefghijklmn", "x"
  PRINT #1, "abcdefghijklm", "x"
  PRINT #1, "", "x"
  PRINT #1, "abcde"; TAB(8); "x"
  PRINT #1, "abcde"; TAB(3); "x"
  PRINT #1, TAB(5); "x"
  PRINT #12, TAB(5); "x"
  PRINT #1, SPC(3); "x"; SPC(0); "y"; SPC(-2); "z"
  PRINT #1, 1; 2.5; "a",
  PRINT #1, "b";
  PRINT #1
  FOR I = 1 TO 3
    PRINT #1, I;
  NEXT I
  PRINT #1, " "; I
  PRINT #1, 0.5;
  PRINT #1, "b";
  PRINT #1
  PRINT #1, "end"
  CLOSE #1
  CLOSE #12
END FUNCTION
