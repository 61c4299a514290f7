#include "output/file_syncer.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

#include "output/file_sink.h"
#include "scratch_dir.h"

namespace {

class FileSyncerTest : public ScratchDirTest {};

TEST_F(FileSyncerTest, AFileHandedOverIsClosedOnDiskWhenItsWaitReturns) {
  constexpr int kFiles = 40;
  std::vector<std::unique_ptr<StagedFile>> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(std::make_unique<StagedFile>());
    std::string reason;
    ASSERT_TRUE(files.back()->Create("f" + std::to_string(i), &reason)) << reason;
    ASSERT_EQ(::write(files.back()->fd(), "x", 1), 1);
  }
  StagedFile never;
  std::string reason;
  ASSERT_TRUE(never.Create("never", &reason)) << reason;
  FileSyncer syncer;
  // Handed over from several threads at once, as the reading threads do.
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = t; i < kFiles; i += 4) syncer.Finish(*files[i]);
    });
  }
  for (std::thread& writer : writers) writer.join();
  syncer.Wait(never);  // never handed over: returns at once
  EXPECT_GE(never.fd(), 0);
  for (int i = 0; i < kFiles; ++i) {
    syncer.Wait(*files[i]);
    EXPECT_EQ(files[i]->fd(), -1) << i;
    StagedFile::Placement placement;
    ASSERT_TRUE(files[i]->Place(StagedFile::Rule::kReplace, &placement, &reason)) << reason;
    EXPECT_EQ(ReadFileBytes("f" + std::to_string(i)), "x");
  }
}

TEST_F(FileSyncerTest, AnAheadScriptDroppedBeforeItsTurnLeavesNoFile) {
  // A run that stops (out of memory, a reader that threw) drops the tables
  // read ahead while their scripts may still be flushed.
  RunReporter reporter(false);
  FileSink sink(reporter);
  for (int i = 0; i < 8; ++i) {
    std::unique_ptr<AheadSink> ahead = sink.MakeAheadSink(reporter, i);
    ScriptOutput* output = ahead->OpenScript("db/t" + std::to_string(i) + ".sql");
    ASSERT_TRUE(output);
    output->WriteText("rows");
    ASSERT_TRUE(ahead->CloseScript(true));
  }
  EXPECT_EQ(std::system("test -z \"$(ls -A db)\""), 0) << "a staged file outlived its sink";
}

}  // namespace
