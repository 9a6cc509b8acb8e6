' The demonstration station's program. The stage sensor on channel 1 of the analog module gives
' 1 V per metre of stage over a 5 V full scale.
'   INPUT_PERCENT    the input of the measurement StagePct: the stage in percent of full scale
'   PROC_CENTIMETRES the processing step of the measurement StageCm: metres to centimetres
'   DECLARE TAG Tank current data: 1 the stage in percent, 2 its alarm word (the high alarm
'                    from HighAlarm percent up, else 0)
'   CGI_STATUS       the page cgi-bin/status of the station's web server
'   task NOTES       a note in data.log every ten seconds
'   task INFO        the first line of the station command "info", once, in the system log

CONST FullScale = 5.0
CONST HighAlarm = 90

DECLARE TAG Tank(2)

NoteCount = 0

' The stage in percent of full scale, two decimals.
FUNCTION Percent(Volts)
  Percent = INT(Volts / FullScale * 10000 + 0.5) / 100
END FUNCTION

PUBLIC FUNCTION INPUT_PERCENT(R)
  V = AD(1, 1)
  IF ERR <> 0 THEN
    R.Quality = "B"
  ELSE
    R.Data = Percent(V)
    R.Units = "%"
    R.Quality = "G"
  END IF
  INPUT_PERCENT = R
END FUNCTION

PUBLIC FUNCTION PROC_CENTIMETRES(R)
  R.Data = R.Data * 100
  R.Units = "cm"
  PROC_CENTIMETRES = R
END FUNCTION

PUBLIC FUNCTION GET_TANK(I)
  V = AD(1, 1)
  IF I = 1 THEN GET_TANK = Percent(V)
  ' Value 2 of a tag is its alarm word, read by whatever asks whether the station is in alarm.
  IF I = 2 THEN
    GET_TANK = 0
    IF Percent(V) >= HighAlarm THEN GET_TANK = 1
  END IF
END FUNCTION

PUBLIC FUNCTION CGI_STATUS(P)
  CGI_STATUS = "<html><body><h1>Demonstration station</h1><p>Stage: " & TAG("Tank", 1) & " % of full scale</p><p>Notes logged: " & NoteCount & "</p></body></html>"
END FUNCTION

' Runs every ten seconds; 0 keeps the task going.
PUBLIC FUNCTION NOTES(A)
  NoteCount = NoteCount + 1
  LOG "data", NOW, "Demo note " & NoteCount
  NOTES = 0
END FUNCTION

' Asks until the main program answers (its command server starts after Basic), then ends.
PUBLIC FUNCTION INFO(A)
  ON ERROR RESUME NEXT
  T = SYSTAT("info")
  IF ERR <> 0 THEN
    INFO = 0
  ELSE
    E = INSTR(1, T, CHR(13))
    IF E > 0 THEN T = LEFT(T, E - 1)
    STATUSMSG "Station info: " & T
    INFO = 1
  END IF
END FUNCTION

STARTTASK "NOTES", 0, TIMESERIAL(0, 0, 0), TIMESERIAL(0, 0, 10)
STARTTASK "INFO", 0, TIMESERIAL(0, 0, 0), TIMESERIAL(0, 0, 5)
