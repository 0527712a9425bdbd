// test_api.h: BBS_TEST_API marks what of the host's insides the tests, the fuzz targets and the
// benchmarks drive directly: the store, the message files' compiler, the file-system seam, the
// test seam (test_seam.h) and a few helpers. A build with them (-DBBS_INTERNALS=ON) exports
// these from libbbshost.so too; the board's own build exports only the module services of
// bbshost.h and the runtime of runtime.h, so that neither a module nor the command can come to
// lean on the rest.
#ifndef BBSHOST_HOST_TEST_API_H_
#define BBSHOST_HOST_TEST_API_H_

#if defined(BBS_BUILDING_HOST) && defined(BBS_INTERNALS)
#define BBS_TEST_API __attribute__((visibility("default")))
#else
#define BBS_TEST_API
#endif

#endif  // BBSHOST_HOST_TEST_API_H_
