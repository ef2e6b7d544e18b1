// The fixture of the ovusbd process tests: a directory of the test's own
// under /tmp for the server's files (config.ini, the log at log_), kept
// after a failure for a look, and the server's process, ended before the
// directory goes.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "tests/support/nsrun.h"
#include "tests/support/ovusbdproc.h"

namespace ovusbdproc {

class ServerTest : public ::testing::Test {
protected:
    // stem: the directory's name in /tmp; reportTailBytes: how much of the
    // end of the log report() shows (0: all of it).
    explicit ServerTest(std::string stem, size_t reportTailBytes = 0)
        : stem_(std::move(stem)), reportTailBytes_(reportTailBytes) {}

    void SetUp() override {
        dir_ = makeDir(stem_);
        ASSERT_FALSE(dir_.empty());
        log_ = dir_ + "/server.log";
    }
    void TearDown() override {
        server_.reset();
        if (!HasFailure()) std::filesystem::remove_all(dir_);
    }

    std::string log() const { return nsrun::readFile(log_); }
    size_t logCount(const std::string& text) const { return countOf(log(), text); }
    std::string report() const { return ovusbdproc::report(*server_, log_, reportTailBytes_); }

    std::string dir_, log_;
    std::unique_ptr<nsrun::Process> server_;

private:
    std::string stem_;
    size_t reportTailBytes_;
};

} // namespace ovusbdproc
