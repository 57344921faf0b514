#include <gtest/gtest.h>

#include <fstream>

#include "core/net/http.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace kovra_core::http {
namespace {

TEST(TrustStore, PreloadedAnchorsVerifyTheServer) {
  const kovra_test::TlsIdentity id = kovra_test::make_test_identity();
  kovra_test::HttpServer server(id);
  server.on("GET", "/x", [](const kovra_test::HttpRequest&) {
    kovra_test::HttpReply r;
    r.body = "ok";
    return r;
  });
  kovra_test::TempDir dir;
  const auto ca = dir / "ca.pem";
  { std::ofstream(ca) << id.cert_pem; }

  auto store = TrustStore::load(ca.string());
  ASSERT_TRUE(store.ok()) << store.error().message();
  ClientOptions o;
  o.use_system_proxy = false;
  o.trust_store = *store;
  o.reuse_connections = false;
  Client client(o);
  for (int i = 0; i < 2; ++i) {
    auto r = client.send(Request::get(server.url("/x")));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, "ok");
    EXPECT_FALSE(r->timing.connection_reused);
  }
  EXPECT_EQ(server.connections(), 2u);

  // The system's roots do not know the test certificate.
  auto system = TrustStore::load();
  ASSERT_TRUE(system.ok()) << system.error().message();
  o.trust_store = *system;
  auto refused = Client(o).send(Request::get(server.url("/x")));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(failure_of(refused.error()), Failure::Tls);

  EXPECT_FALSE(TrustStore::load((dir / "missing.pem").string()).ok());
}

}  // namespace
}  // namespace kovra_core::http
