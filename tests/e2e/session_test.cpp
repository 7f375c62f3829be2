// The node-id kept in the host's session: saved by a bring-up, put back into the
// node-id spin button at the next start of the host.
#include <glib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

// Set by the restore test for the saving test that it runs as a child process.
const char kSessionFileVariable[] = "TESK_E2E_SESSION_FILE";

class E2eSession : public E2eTest {
public:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(E2eTest::SetUp());
        options.sim_node = 5;
        if (const char *file = std::getenv(kSessionFileVariable)) options.session_path = file;
    }
};

TEST_F(E2eSession, BringUpOfAnotherNodeSavesItsNodeId) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(spin_value(w.node_id_spin), 1);
    ASSERT_NO_FATAL_FAILURE(set_spin(w.node_id_spin, 5));
    ASSERT_NO_FATAL_FAILURE(bring_up());
    EXPECT_EQ(status(3).text.rfind("Node 5    Device Type 0x000C0191    Vendor ID 0x000005E7", 0), 0u)
        << status(3);
    const std::vector<std::string> sent = frames();
    EXPECT_GE(find_frame(sent, "000#8005"), 0);
    EXPECT_GE(find_frame(sent, "605#4000100000000000"), 0);
    EXPECT_GE(find_frame(sent, "000#0105"), 0);
    EXPECT_TRUE(frames_with_id(sent, "601").empty()) << "nothing goes to node 1";

    host->shutdown();
    const std::string saved = read_file(options.session_path);
    EXPECT_NE(saved.find("ps_nodesel=5"), std::string::npos) << saved;
}

TEST_F(E2eSession, SavedNodeIdIsRestoredAtTheNextStart) {
    // The first run of the host happens in a process of its own, as it would in use:
    // the plug-in is loaded and set up once per process.
    gchar **env = g_get_environ();
    env = g_environ_setenv(env, kSessionFileVariable, options.session_path.c_str(), TRUE);
    const std::string filter = "--gtest_filter=E2eSession.BringUpOfAnotherNodeSavesItsNodeId";
    gchar *argv[] = {const_cast<gchar *>("/proc/self/exe"), const_cast<gchar *>(filter.c_str()), nullptr};
    gchar *out = nullptr;
    gint wait_status = -1;
    GError *error = nullptr;
    const gboolean spawned = g_spawn_sync(nullptr, argv, env, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr,
                                          &out, nullptr, &wait_status, &error);
    g_strfreev(env);
    const std::string child_output = out ? out : "";
    g_free(out);
    ASSERT_TRUE(spawned) << (error ? error->message : "");
    ASSERT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << child_output;
    ASSERT_NE(child_output.find("[  PASSED  ] 1 test"), std::string::npos) << child_output;

    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(spin_value(w.node_id_spin), 5);
    ASSERT_NO_FATAL_FAILURE(bring_up());
    EXPECT_EQ(status(3).text.rfind("Node 5    ", 0), 0u) << status(3);
}

}  // namespace
}  // namespace e2e
