PUBLIC FUNCTION Test
  Test = ERROR(99) & "|" & ERROR(-1) & "|" & ERROR(25) & "|" & ERROR(0) & "|" & ERROR(46) & "|" & ERROR(47) & "|" & ERL
END FUNCTION
