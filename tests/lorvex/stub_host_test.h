// The host with the stub plug-in, in a temporary directory of its own for each test: the
// plug-in's log and the session go there (and the trace, where a test asks for one).
// The host's tests derive their fixtures from it and set further options before
// start().
#ifndef TESK_TESTS_HOST_STUB_HOST_TEST_H
#define TESK_TESTS_HOST_STUB_HOST_TEST_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/lorvex/host/host.h"
#include "platform/lorvex/host/options.h"
#include "tests/fixtures/temp_dir.h"

class StubHostTest : public testing::Test {
protected:
    void SetUp() override {
        setenv("STUB_PLUGIN_LOG", plugin_log().c_str(), 1);
        options.plugin_path = STUB_PLUGIN;
        options.session_path = tmp.file("session.ini");
    }
    void TearDown() override {
        if (host) host->shutdown();
    }
    // The host started with `options`; the test fails with the host's reason if it cannot.
    void start() {
        std::string error;
        host = lorvex::Host::start(options, &error);
        ASSERT_NE(host, nullptr) << error;
    }
    // Where the stub plug-in writes down the host's calls.
    std::string plugin_log() const { return tmp.file("plugin.log"); }

    TempDir tmp;
    lorvex::Options options;
    std::unique_ptr<lorvex::Host> host;
};

#endif
