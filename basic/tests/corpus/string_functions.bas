' The string, number-to-bytes and bytes-to-number functions, edge by edge. Bytes are shown in
' hexadecimal by HexOf.
FUNCTION HexOf(S)
  R = ""
  FOR I = 1 TO LEN(S)
    H = HEX(ASC(MID(S, I, 1)))
    IF LEN(H) < 2 THEN H = "0" & H
    R = R & H
    IF I < LEN(S) THEN R = R & " "
  NEXT I
  HexOf = R
END FUNCTION
PUBLIC FUNCTION Test
  NL = CHR(10)
  S = "asc=" & ASC("") & "," & ASC("A") & "," & ASC(5) & NL
  S = S & "chr=" & CHR(65) & "," & LEN(CHR(65.0)) & "," & HexOf(CHR(65.0)) & "," & HexOf(CHR(321)) & NL
  S = S & "hex=" & HEX(255) & "," & LEN(HEX(1.5)) & "," & HEX(-1) & NL
  S = S & "mid=" & MID("ABCDEF", 3) & "," & MID("ABCDEF", 3, 2) & "," & MID("ABCDEF", 0) & "," & LEN(MID("ABCDEF", 9)) & NL
  S = S & "instr=" & INSTR(1, "ABCABC", "BC") & "," & INSTR(3, "ABCABC", "BC") & "," & INSTR(1, "ABCABC", "") & "," & INSTR(0, "ABCABC", "A") & NL
  S = S & "str=[" & STR(5) & "][" & STR(-5) & "][" & STR(2.5) & "][" & STR(2.0) & "][" & STR(0.1) & "][" & STR(1E20) & "]" & NL
  S = S & "val=" & STR(VAL("  -12abc")) & "," & STR(VAL("&O17")) & "," & STR(VAL(".5")) & "," & STR(VAL("")) & "," & STR(VAL("3.5E2")) & "," & STR(VAL("1E5")) & "," & STR(VAL("&HFF")) & "," & STR(VAL("1 2")) & NL
  S = S & "lr=" & LEFT("ABC", 2) & "," & LEFT("ABC", 9) & "," & LEN(LEFT("ABC", 0)) & "," & RIGHT("ABC", 2) & "," & LEN(RIGHT("ABC", -1)) & NL
  S = S & "space=" & LEN(SPACE(-3)) & "," & LEN(SPACE(4)) & NL
  S = S & "string=" & STRING(3, "xy") & "," & HexOf(STRING(2, "")) & "," & STRING(2, 66) & NL
  S = S & "ucase=" & UCASE("abc1z") & "," & STRCOMP("a", "b") & "," & STRCOMP("b", "a") & "," & STRCOMP("a", "a") & "," & STRCOMP(1, "a") & NL
  S = S & "bin=" & HexOf(BIN(258, 2)) & "|" & HexOf(BIN(258, -2)) & "|" & HexOf(BIN(1.0, 4)) & "|" & HexOf(BIN(1.0, -8)) & "|" & HexOf(BIN(-1, 6)) & "|" & HexOf(BIN(-2.5, 4)) & "|" & LEN(BIN(7, 0)) & NL
  S = S & "bin6=" & BIN6(100, 1) & "," & BIN6(-1, 2) & "," & BIN6(1000, 2) & "," & BIN6(5, 9) & NL
  ON ERROR RESUME NEXT
  V = BITCONVERT("abc", 1)
  E = ERR
  ON ERROR GOTO 0
  PI = CHR(&H18) & CHR(&H2D) & CHR(&H44) & CHR(&H54) & CHR(&HFB) & CHR(&H21) & CHR(&H09) & CHR(&H40)
  S = S & "bitconvert=" & STR(BITCONVERT(CHR(0) & CHR(0) & CHR(128) & CHR(63), 3)) & "," & E & "," & V & "," & BITCONVERT("abc", 7) & "," & STR(BITCONVERT(PI, 5)) & "," & BITCONVERT(BIN(-7, 4), 2) & "," & BITCONVERT(BIN(-7, -4), 1)
  Test = S
END FUNCTION
