# Read by CTest after the discovered tests: the longest tests start first, so that none of
# them is left running alone at the end of a parallel run.
set_tests_properties(
  DownloadNodesTest.ThreeNodesShareResumeVerifyAndCancelLargeDownloads
  MediaNodesTest.ThreeNodesSendOpenShareAlbumAndWithdrawMedia
  DownloadHostileNodesTest.EveryLieOfAHostileHolderLeavesTheHonestDownloadWhole
  IdentityProgramTest.ReplacementsAndAnExportKilledMidwayLoseNothing
  StorageRoleNodesTest.PostsLandOnTheCoveringShardsAndALateNodeSyncsTheRest
  ReplicationNodesTest.EachPieceKeepsThreeLiveCopiesWhileAStorageNodeIsReplaced
  CrashSafetyNodesTest.KilledWhileStoringHistoryAndMediaLosesNothing
  HistoryNodesTest.MessagesOfOneSecondArriveWholeAndInTheSendersOrder
  HistoryNodesTest.ABusyGroupLosesNothingWhileAMemberIsKilledAndStartedAgain
  PROPERTIES COST 10000)
# Five programs under the sanitizers, waiting on announcements and on each node's first
# shard sync two minutes after its start: more than the namespace tests' usual limit on a
# busy machine, and counted as two of CTest's slots, so that the opening burst of the
# longest tests leaves the rest of the run room.
set_tests_properties(
  StorageRoleNodesTest.PostsLandOnTheCoveringShardsAndALateNodeSyncsTheRest
  ReplicationNodesTest.EachPieceKeepsThreeLiveCopiesWhileAStorageNodeIsReplaced
  PROPERTIES TIMEOUT 900 PROCESSORS 2)
