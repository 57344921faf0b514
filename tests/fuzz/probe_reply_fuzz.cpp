// The live checks' judges of relay replies (Gemini documents and Chat
// Completions chunks). Properties: no crash; a refusal is one of the fixed
// texts; judging is deterministic, and judging the same document again
// changes no flag that the first judgement left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "app/additional_clients/verify_gemini.h"
#include "app/additional_clients/verify_workbuddy.h"
#include "core/formats/json.h"

namespace {

using kovra_core::json::Json;
namespace ac = kovra_app::additional_clients;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return 0;

  static const std::set<std::string> gemini_refusals = {"Gemini 返回错误或拦截了连接测试。",
                                                        "Gemini 验证响应未正常完成。"};
  auto g1 = ac::gemini_event(doc);
  auto g2 = ac::gemini_event(doc);
  check(g1.ok() == g2.ok());
  if (g1.ok()) {
    check(g1->answered == g2->answered && g1->finished == g2->finished);
  } else {
    check(gemini_refusals.count(g1.error().message()) == 1);
    check(g1.error() == g2.error());
  }

  static const std::set<std::string> chat_refusals = {
      "WorkBuddy 流式接口返回错误，请更换兼容模型或线路。", "WorkBuddy 验证回答未正常完成。"};
  ac::workbuddy::Reply reply;
  auto w1 = reply.event(doc);
  const ac::workbuddy::Reply after = reply;
  auto w2 = reply.event(doc);
  check(w1.ok() == w2.ok());
  if (w1.ok()) {
    check(reply.answered == after.answered && reply.finished == after.finished);
    check(reply.finish().ok() == (reply.answered && reply.finished));
  } else {
    check(chat_refusals.count(w1.error().message()) == 1);
  }
  return 0;
}
