// The main of the benchmarks that run inside a stage test: the fake peers
// and the program folder of this build tree, then the test that opens the
// stage and runs the benchmarks once it has started.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    setenv("KR_TEST_PEERS_DIR", KR_BENCH_PEERS_DIR, 0);
    setenv("KR_BIN_DIR", KR_BENCH_BIN_DIR, 0);
    setenv("KR_SOURCE_DIR", KR_BENCH_SOURCE_DIR, 0);
    benchmark::Initialize(&argc, argv);
    testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    benchmark::Shutdown();
    return rc;
}
