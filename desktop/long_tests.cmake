# Read by CTest after the discovered tests: the longest tests start first, so that none of
# them is left running alone at the end of a parallel run.
set_tests_properties(
  DownloadNodesTest.ThreeNodesShareResumeVerifyAndCancelLargeDownloads
  MediaNodesTest.ThreeNodesSendOpenShareAlbumAndWithdrawMedia
  DownloadHostileNodesTest.EveryLieOfAHostileHolderLeavesTheHonestDownloadWhole
  IdentityProgramTest.ReplacementsAndAnExportKilledMidwayLoseNothing
  CrashSafetyNodesTest.KilledWhileStoringHistoryAndMediaLosesNothing
  PROPERTIES COST 10000)
