' RESUME label drops what the failed statement left on the stack: without that the stack would
' outgrow its million slots long before the last round.
PUBLIC FUNCTION Test
  ON ERROR GOTO Fail
  N = 0
Again:
  N = N + 1
  IF N > 300000 THEN GOTO Finish
  X = 1 + 2 * (3 / 0)
  GOTO Again
Fail:
  RESUME Again
Finish:
  Test = "done " & N
END FUNCTION
