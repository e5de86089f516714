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
# busy machine. They wait far more than they compute (about 1.2 cores for both), so each
# takes one of CTest's slots: counted as two, they held all four slots of a 2-core run for
# their first six minutes while the rest of the suite waited.
set_tests_properties(
  StorageRoleNodesTest.PostsLandOnTheCoveringShardsAndALateNodeSyncsTheRest
  ReplicationNodesTest.EachPieceKeepsThreeLiveCopiesWhileAStorageNodeIsReplaced
  PROPERTIES TIMEOUT 900)
