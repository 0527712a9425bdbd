// Loading modules through the real loader, and what unloading undoes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/test_seam.h"
#include "tests/host/host_env.h"

namespace bbs::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs a host on a manual clock against real fixture libraries and checks what loading, refusing
// and unloading a module leave behind. Each test builds its own HostEnv, which writes the
// definition files, then starts the host and loads by definition name. Results are read from the
// module count, the next event time and the lines in env.events; take() empties those lines, so
// each check sees only what happened since the last one. Definition files a test adds must be
// written before the load that reads them.
TEST(Loader, LoadsAModuleAndCallsItsEntryOnce) {
  HostEnv env(utc(2024, 5, 1, 12));
  Host& host = env.start();
  host.load_module("RECORDER");
  // An assertion that stops the test, since the next line asks for module 0.
  ASSERT_EQ(host.module_count(), 1u);
  EXPECT_EQ(host.module_display_name(0), "Recorder fixture");
  EXPECT_THAT(env.events.take(), ElementsAre("init 1"));
}

TEST(Loader, RefusesWithTheFileAndTheReason) {
  HostEnv env(utc(2024, 5, 1, 12));
  env.write_file("NOLIB.MDF", "name = \"x\"\nlibrary = \"missing.so\"\nentry = \"_INIT__X\"\n");
  env.write_file("NONAME.MDF", "library = \"missing.so\"\nentry = \"_INIT__X\"\n");
  env.write_file("BROKEN.MDF", "name = \"x\"\nlibrary = \n");
  // The bad declaration sits on the sixth line of this text (name, library, entry, message_file,
  // [messages], 11), hence the expected "BADDECL.MDF:6".
  env.write_file("BADDECL.MDF",
                 "name = \"x\"\nlibrary = \"x.so\"\nentry = \"_INIT__X\"\n"
                 "message_file = \"x\"\n[messages]\n11 = \"sq\"\n");
  // Both reuse the noentry library under other entry names, so the library and the symbol are
  // found and the refusal comes only after the entry has run.
  for (const char* entry : {"NOTABLE", "BADFILE"}) {
    env.write_file(std::string(entry) + ".MDF", "name = \"x\"\nlibrary = \"" +
                                                    HostEnv::fixture("noentry") +
                                                    "\"\nentry = \"_INIT__" + entry + "\"\n");
  }
  static const struct {
    const char* mdf;
    std::vector<std::string> said;
  } cases[] = {
      {"ABSENT", {"ABSENT.MDF"}},
      {"NOLIB.MDF", {"missing.so", "NOLIB.MDF", "cannot open shared object"}},
      {"NONAME", {"NONAME.MDF", "no name"}},
      {"BROKEN", {"BROKEN.MDF:2"}},
      {"BADDECL", {"BADDECL.MDF:6", "message 11"}},
      {"NOENTRY", {"noentry.so", "no entry _INIT__NOENTRY", "undefined symbol"}},
      {"../RECORDER", {"not a file name"}},
      {"NOTABLE", {"NOTABLE.MDF", "registered no routine table", "not loaded"}},
      {"BADFILE", {"BADFILE.MDF", "entry failed", "not loaded"}},
  };
  // One host serves all cases, so anything a refused module left behind would also show in the
  // cases after it.
  Host& host = env.start();
  for (const auto& c : cases) {
    try {
      host.load_module(c.mdf);
      ADD_FAILURE() << c.mdf << " was loaded";
    } catch (const HostError& e) {
      for (const std::string& part : c.said) EXPECT_THAT(e.what(), HasSubstr(part)) << c.mdf;
    }
    EXPECT_EQ(host.module_count(), 0u) << c.mdf;
    // With no module loaded, the next event is the host's own midnight, 2 May 00:00. A timer left
    // by a failed entry and due sooner would give an earlier time.
    EXPECT_EQ(host.next_event_time(), utc(2024, 5, 2)) << c.mdf << ": its timer stayed";
  }
}

// A module whose entry fails is taken out with the files it opened closed: the file it made in
// the failed call is gone with that call, and no later call makes it again.
TEST(Loader, AModuleWhoseEntryFailsLeavesNoFileOpen) {
  HostEnv env(utc(2024, 5, 1, 12));
  env.write_file("OPENSFAIL.MDF", "name = \"x\"\nlibrary = \"" + HostEnv::fixture("noentry") +
                                      "\"\nentry = \"_INIT__OPENSFAIL\"\n");
  Host& host = env.start();
  EXPECT_THROW(host.load_module("OPENSFAIL"), HostError);
  EXPECT_EQ(host.module_count(), 0u);
  // An empty call that succeeds: a file still open from the failed load would get its chance to be
  // made here.
  host.run_call(CallKind::kHostWrite, -1, [] {});
  EXPECT_FALSE(host.has_data_file("left.dat"));
}

TEST(Loader, UnloadingShutsDownAndForgetsTimersHooksAndTheLogonRoutine) {
  HostEnv env(utc(2024, 5, 1, 12));
  Host& host = env.start();
  host.put_account(account("Banned"));
  host.load_module("RECORDER");
  // The refusal shows that the module's logon routine is in force; the same user gets channel 0
  // once it is unloaded.
  EXPECT_EQ(host.logon("Banned"), -1);
  host.unload_modules();
  EXPECT_THAT(env.events.take(), ElementsAre("init 1", "hook 0", "shutdown"));
  EXPECT_EQ(host.module_count(), 0u);

  // The host's own logon routine admits everyone; the module's timer and hooks are gone.
  const int channel = host.logon("Banned");
  EXPECT_EQ(channel, 0);
  // 14:00 is still short of midnight, so the tick leaves the midnight event pending for the check
  // below.
  env.clock.set(utc(2024, 5, 1, 14));
  host.tick();
  host.run_user_hooks(channel);
  EXPECT_THAT(env.events.take(), ElementsAre());
  EXPECT_EQ(host.next_event_time(), utc(2024, 5, 2));

  // A fresh load starts with the module's memory zeroed.
  host.load_module("RECORDER");
  EXPECT_THAT(env.events.take(), ElementsAre("init 1"));
}

TEST(Loader, ADefinitionFileEditedBetweenLoadsIsReadAgain) {
  HostEnv env(utc(2024, 5, 1, 12));
  // Rewrites the definition with only the display name changed; library and entry stay those of
  // HostEnv.
  const auto define = [&](const std::string& name) {
    env.write_file("RECORDER.MDF", "name = \"" + name + "\"\nlibrary = \"" +
                                       HostEnv::fixture("recorder") +
                                       "\"\nentry = \"_INIT__RECORD\"\n");
  };
  Host& host = env.start();
  host.load_module("RECORDER");
  host.unload_modules();
  host.load_module("RECORDER");  // unchanged: as it was
  EXPECT_EQ(host.module_display_name(0), "Recorder fixture");
  host.unload_modules();
  define("Edited recorder");
  host.load_module("RECORDER");
  EXPECT_EQ(host.module_display_name(0), "Edited recorder");
  host.unload_modules();
  // Library and entry are now absent, so the load can succeed only if the host wrongly reuses the
  // definition it read earlier.
  env.write_file("RECORDER.MDF", "name = \"x\"\n");
  EXPECT_THROW(host.load_module("RECORDER"), HostError);
}

TEST(Loader, APutBackScheduleUndoesTheTimersThatFired) {
  HostEnv env(utc(2024, 5, 1, 12));
  Host& host = env.start();
  host.load_module("RECORDER");
  const std::int64_t due = host.next_event_time();
  // Taken before the tick, while the module's timer is still pending at `due`.
  const auto kept = TestSeam::schedule(host);
  env.clock.set(utc(2024, 5, 3, 12));
  host.tick();
  // Proves that the tick moved the schedule on; otherwise putting it back would show nothing.
  ASSERT_GT(host.next_event_time(), due);
  env.clock.set(utc(2024, 5, 1, 12));
  TestSeam::set_schedule(host, *kept);
  EXPECT_EQ(host.next_event_time(), due);
  // Drops the lines of the load and the first tick, so the last check sees exactly one firing, at
  // `due`.
  env.events.take();
  env.clock.set(due);
  host.tick();
  EXPECT_THAT(env.events.take(), ElementsAre("timer"));
}

}  // namespace
}  // namespace bbs::testing
