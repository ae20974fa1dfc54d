// SPDX-License-Identifier: MIT
// The batch's scheduling over fake files whose conversions take chosen
// times: the serial order of every finish, the bound on files in flight,
// files that wait for the earlier ones, and a file that ends the batch.
#include "tonaq/batch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tq {
namespace {

struct FakeFile {
  int convert_micros = 0;  // how long its conversion takes
  bool failed = false;
  int end_status = 0;
  bool waits = false;
};

// What the workers did, in the order they did it.
struct Record {
  std::vector<int> started;    // files whose conversion began
  std::vector<int> finished;   // files in the order of their finish
  std::vector<int> abandoned;  // files abandoned
  std::string printed;         // the finished files' messages
  // For each file, how many files were finished when its conversion began
  // (-1: never began).
  std::vector<int> finished_at_start;
  int in_flight = 0;
  int most_in_flight = 0;
};

// The files and the record the workers share. A file's conversion may
// also wait at a gate until a number of conversions run at once.
class FakeBatch {
 public:
  explicit FakeBatch(std::vector<FakeFile> files) : files_(std::move(files)) {
    record_.finished_at_start.assign(files_.size(), -1);
  }

  const FakeFile& file(int index) const { return files_[index]; }
  int size() const { return static_cast<int>(files_.size()); }

  // The conversions of files below `first_files` wait until that many run
  // at once, for at most a few seconds.
  void gate_first(int first_files) { gate_files_ = first_files; }
  bool gate_opened() const { return gate_opened_; }

  void started(int file) {
    std::unique_lock<std::mutex> lock(mutex_);
    record_.started.push_back(file);
    record_.finished_at_start[file] = static_cast<int>(record_.finished.size());
    if (++record_.in_flight > record_.most_in_flight)
      record_.most_in_flight = record_.in_flight;
    if (file < gate_files_) {
      ++at_gate_;
      gate_.notify_all();
      bool all_in = gate_.wait_for(lock, std::chrono::seconds(5),
                                   [this] { return at_gate_ >= gate_files_; });
      if (all_in) gate_opened_ = true;
    }
  }
  void finished(int file) {
    std::lock_guard<std::mutex> lock(mutex_);
    record_.finished.push_back(file);
    record_.printed += message(file);
    --record_.in_flight;
  }
  void abandoned(int file) {
    std::lock_guard<std::mutex> lock(mutex_);
    record_.abandoned.push_back(file);
    --record_.in_flight;
  }

  static std::string message(int file) {
    return "  quantizing: f" + std::to_string(file) + ".png \n";
  }

  const Record& record() const { return record_; }

  std::vector<bool> waits() const {
    std::vector<bool> waits;
    for (const FakeFile& f : files_) waits.push_back(f.waits);
    return waits;
  }

 private:
  std::vector<FakeFile> files_;
  std::mutex mutex_;
  std::condition_variable gate_;
  int gate_files_ = 0;
  int at_gate_ = 0;
  bool gate_opened_ = false;
  Record record_;
};

class FakeWorker : public BatchWorker {
 public:
  explicit FakeWorker(FakeBatch* batch) : batch_(batch) {}

  void convert(int file) override {
    EXPECT_EQ(holding_, -1)
        << "a worker took file " << file << " while holding " << holding_;
    holding_ = file;
    batch_->started(file);
    std::this_thread::sleep_for(
        std::chrono::microseconds(batch_->file(file).convert_micros));
  }
  FileOutcome finish(int file) override {
    EXPECT_EQ(holding_, file);
    holding_ = -1;
    batch_->finished(file);
    const FakeFile& f = batch_->file(file);
    return {f.failed, f.end_status};
  }
  void abandon(int file) override {
    EXPECT_EQ(holding_, file);
    holding_ = -1;
    batch_->abandoned(file);
  }

 private:
  FakeBatch* batch_;
  int holding_ = -1;
};

// Runs the batch with `jobs` workers.
BatchResult run_fake(FakeBatch* batch, int jobs) {
  std::vector<std::unique_ptr<FakeWorker>> owned;
  std::vector<BatchWorker*> workers;
  for (int w = 0; w < jobs; ++w) {
    owned.push_back(std::make_unique<FakeWorker>(batch));
    workers.push_back(owned.back().get());
  }
  std::vector<bool> wait_flags = batch->waits();
  std::unique_ptr<bool[]> waits(new bool[wait_flags.size() + 1]);
  for (size_t i = 0; i < wait_flags.size(); ++i) waits[i] = wait_flags[i];
  return run_batch(batch->size(), workers.data(), jobs, waits.get());
}

std::vector<int> up_to(int count) {
  std::vector<int> files;
  for (int i = 0; i < count; ++i) files.push_back(i);
  return files;
}

std::string serial_messages(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += FakeBatch::message(i);
  return text;
}

// Conversion times of a batch: the first file slowest, so that every
// later one waits for it; or varied.
std::vector<FakeFile> slow_first(int count) {
  std::vector<FakeFile> files(count);
  for (int i = 0; i < count; ++i) files[i].convert_micros = (count - i) * 300;
  return files;
}

std::vector<FakeFile> varied(int count) {
  std::vector<FakeFile> files(count);
  for (int i = 0; i < count; ++i)
    files[i].convert_micros = static_cast<int>((i * 2654435761u) % 2000);
  return files;
}

struct BatchCase {
  const char* name;
  std::vector<FakeFile> files;
  int jobs;
};

void PrintTo(const BatchCase& c, std::ostream* os) {
  *os << c.name << ", " << c.jobs << " jobs";
}

class BatchOrderTest : public testing::TestWithParam<BatchCase> {};

TEST_P(BatchOrderTest, FinishesInCommandLineOrderWithinTheBound) {
  const BatchCase& c = GetParam();
  FakeBatch batch(c.files);
  BatchResult result = run_fake(&batch, c.jobs);
  const Record& record = batch.record();
  const int count = batch.size();
  EXPECT_EQ(record.finished, up_to(count));
  EXPECT_EQ(record.printed, serial_messages(count));
  EXPECT_TRUE(record.abandoned.empty());
  EXPECT_LE(record.most_in_flight, c.jobs);
  int failures = 0;
  for (const FakeFile& f : c.files) failures += f.failed;
  EXPECT_EQ(result.failures, failures);
  EXPECT_EQ(result.end_status, 0);
}

std::vector<FakeFile> with_failures(std::vector<FakeFile> files) {
  for (size_t i = 0; i < files.size(); i += 3) files[i].failed = true;
  return files;
}

INSTANTIATE_TEST_SUITE_P(
    Batches, BatchOrderTest,
    testing::Values(BatchCase{"one file", varied(1), 4},
                    BatchCase{"slow first", slow_first(24), 1},
                    BatchCase{"slow first", slow_first(24), 2},
                    BatchCase{"slow first", slow_first(24), 5},
                    BatchCase{"varied", varied(40), 3},
                    BatchCase{"varied, failures", with_failures(varied(40)), 8},
                    BatchCase{"fewer files than jobs", varied(3), 15},
                    BatchCase{"no files", {}, 4}));

// A finished file waiting for its turn still counts: with the first file
// slow, the others finish early and wait, and no worker takes a new file
// meanwhile, so the batch holds exactly `jobs` files at its fullest.
TEST(Batch, FinishedFilesWaitingForTheirTurnCountAgainstTheBound) {
  const int jobs = 4;
  std::vector<FakeFile> files(20);
  files[0].convert_micros = 200000;
  FakeBatch batch(files);
  run_fake(&batch, jobs);
  EXPECT_EQ(batch.record().most_in_flight, jobs);
  // While file 0 converted, only files 1 to 3 could start.
  for (int i = jobs; i < batch.size(); ++i)
    EXPECT_GE(batch.record().finished_at_start[i], i - jobs + 1)
        << "file " << i;
}

// The workers really convert at once: the first four conversions each
// wait until all four run.
TEST(Batch, ConvertsAsManyFilesAtOnceAsThereAreWorkers) {
  FakeBatch batch(varied(12));
  batch.gate_first(4);
  run_fake(&batch, 4);
  EXPECT_TRUE(batch.gate_opened()) << "the first 4 files never ran at once";
  EXPECT_EQ(batch.record().finished, up_to(12));
}

TEST(Batch, OneWorkerConvertsOneFileAfterAnother) {
  FakeBatch batch(varied(10));
  run_fake(&batch, 1);
  for (int i = 0; i < batch.size(); ++i)
    EXPECT_EQ(batch.record().finished_at_start[i], i);
}

// A waiting file starts only once every earlier file is finished, and
// every later file after it; the others overlap as usual.
TEST(Batch, AWaitingFileStartsAfterEveryEarlierFileIsFinished) {
  std::vector<FakeFile> files = slow_first(16);
  files[0].convert_micros = 200000;
  files[3].waits = true;
  files[4].waits = true;
  files[11].waits = true;
  FakeBatch batch(files);
  run_fake(&batch, 6);
  const Record& record = batch.record();
  EXPECT_EQ(record.finished, up_to(16));
  for (int i : {3, 4, 11}) EXPECT_EQ(record.finished_at_start[i], i);
  for (int i = 5; i < 16; ++i)
    EXPECT_GE(record.finished_at_start[i], i < 11 ? 4 : 11) << "file " << i;
  // File 2 started while files 0 and 1 were still converting.
  EXPECT_EQ(record.finished_at_start[2], 0);
}

// Where the command line would end the process at file k, files 0 to k
// are finished, every later file that had started is abandoned, and no
// other starts.
TEST(Batch, AFileThatEndsTheBatchIsTheLastOneFinished) {
  for (int jobs : {1, 2, 7}) {
    std::vector<FakeFile> files = varied(30);
    files[5].end_status = 99;
    files[5].failed = true;
    files[8].end_status = 1;  // never reached
    files[2].failed = true;
    FakeBatch batch(files);
    BatchResult result = run_fake(&batch, jobs);
    const Record& record = batch.record();
    EXPECT_EQ(result.end_status, 99) << jobs << " jobs";
    EXPECT_EQ(result.failures, 2);
    EXPECT_EQ(record.finished, up_to(6));
    EXPECT_EQ(record.printed, serial_messages(6));
    EXPECT_EQ(record.started.size(),
              record.finished.size() + record.abandoned.size());
    for (int file : record.abandoned) EXPECT_GT(file, 5);
    // Only files taken before file 5 was finished started at all.
    EXPECT_LE(static_cast<int>(record.started.size()), 6 + jobs - 1);
    EXPECT_EQ(record.in_flight, 0);
  }
}

}  // namespace
}  // namespace tq
