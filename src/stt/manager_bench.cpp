// One result message of the service, from its text to the subtitle events it
// produces, beside a bare JSON parse of the same text.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "runtime/runtime.hpp"
#include "stt/fake_transport.hpp"
#include "stt/manager.hpp"

namespace sorvanel::stt {
namespace {

const std::string kMessage =
    R"({"tokens":[)"
    R"({"text":"Hello","start_ms":100,"end_ms":300,"confidence":0.97,"is_final":true,"language":"en"},)"
    R"({"text":" every","start_ms":300,"end_ms":500,"confidence":0.95,"is_final":true,"language":"en"},)"
    R"({"text":"one,","start_ms":500,"end_ms":700,"confidence":0.93,"is_final":false,"language":"en"},)"
    R"({"text":" welcome","start_ms":700,"end_ms":900,"confidence":0.91,"is_final":false,"language":"en"},)"
    R"({"text":"\uC548\uB155\uD558\uC138\uC694","is_final":false,"language":"ko","translation_status":"translation","source_language":"en"},)"
    R"({"text":" \uC5EC\uB7EC\uBD84","is_final":false,"language":"ko","translation_status":"translation","source_language":"en"},)"
    R"({"text":"<end>","is_final":true}],)"
    R"("final_audio_proc_ms":0,"total_audio_proc_ms":900})";

void BM_MessageToSubtitleEvents(benchmark::State& state) {
  rt::Runtime runtime(rt::RuntimeOptions{1, 1});
  AppConfig config;
  config.rtt_server_url_missing = false;
  SttManager manager(config, runtime.executor(), std::make_shared<testing::FakeTransportFactory>());
  auto receiver = manager.subscribe();  // a subscriber that lags: events are copied, never read
  SttProcessor processor;
  for (auto _ : state) {
    auto parsed = parse_server_message(kMessage);
    if (!parsed) state.SkipWithError("message refused");
    const bool endpoint = parsed->endpoint;
    for (auto& r : processor.apply(std::move(*parsed))) manager.handle_output_result(std::move(r));
    if (endpoint) {
      for (auto& r : processor.handle_endpoint()) manager.handle_output_result(std::move(r));
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MessageToSubtitleEvents);

void BM_BareJsonParse(benchmark::State& state) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(kMessage);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareJsonParse);

}  // namespace
}  // namespace sorvanel::stt
