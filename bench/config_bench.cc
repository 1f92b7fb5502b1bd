// Cost of loading configs/example.yaml, which must stay well under a millisecond.
//
// BM_NewConfig is the whole start-up step: draw the identifier, read the file, parse and
// decode the YAML, apply the environment and validate. BM_UnmarshalConfig is the YAML part
// alone, from the file's bytes already in memory.
#include <fstream>
#include <sstream>
#include <string>

#include "benchmark/benchmark.h"
#include "configs/config.h"
#include "configs/yaml_reader.h"

namespace {

const std::string kExample = std::string(KMS_CONFIGS_DIR) + "/example.yaml";

void BM_NewConfig(benchmark::State& state) {
  for (auto _ : state) {
    absl::StatusOr<std::unique_ptr<kms::configs::Config>> config =
        kms::configs::NewConfig(kExample);
    if (!config.ok()) {
      state.SkipWithError(std::string(config.status().message()).c_str());
      return;
    }
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_NewConfig);

void BM_UnmarshalConfig(benchmark::State& state) {
  std::ifstream in(kExample, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  const std::string yaml = content.str();
  for (auto _ : state) {
    kms::configs::Config config;
    const absl::Status status = kms::configs::UnmarshalConfig(yaml, config);
    if (!status.ok()) {
      state.SkipWithError(std::string(status.message()).c_str());
      return;
    }
    benchmark::DoNotOptimize(config);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * yaml.size()));
}
BENCHMARK(BM_UnmarshalConfig);

}  // namespace
