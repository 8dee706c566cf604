/*
 * Checks the steps that lead from updater settings to a chosen download, without any network
 * access. Settings and the executable's path give an UpdateClient, whose fields fill in the
 * endpoint address and form the platform keys; a reply body is parsed into a manifest, and those
 * keys then pick one entry from it. Most tests are tables that pair an input with the expected
 * value or refusal, where a null pointer usually stands for no result. Refusals also distinguish a
 * body that is not JSON from JSON that is not an acceptable manifest.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "updates/client.h"
#include "updates/verify.h"

namespace kelvane::updates {
namespace {

// Target and architecture are overwritten after creation, so the tests that use this client expect
// the same keys and addresses on whatever machine runs them.
UpdateClient test_client() {
  UpdaterSettings settings{{"https://updates.example/latest.json"}, "key"};
  auto client = create_update_client(settings, "0.1.0", "/opt/kelvane/bin/kelvane");
  EXPECT_TRUE(client) << client.error();
  client->target = "darwin";
  client->arch = "aarch64";
  return *client;
}

constexpr const char* kSig = "\"signature\":\"c2ln\"";

TEST(DecodeManifest, TableOfForms) {
  struct Case {
    std::string body;
    bool ok;
    const char* version;  // expected version text when ok
  };
  const std::string url = "\"url\":\"https://x.example/p.tar.gz\"";
  const std::string flat = url + "," + kSig;
  // Leading v letters are stripped, but a full three-part version must remain: "vvv0.2.0" passes
  // while "v" and "0.2" do not. "name" can stand in for "version", yet giving both is refused, as
  // is a repeated key, even an unknown one such as "x". A single unknown key is accepted.
  // "pub_date" and "notes" are optional but must be well formed when present, so a date without a
  // time is refused.
  const Case cases[] = {
      {"{\"version\":\"0.2.0\"," + flat + "}", true, "0.2.0"},
      {"{\"version\":\"v0.2.0\"," + flat + "}", true, "0.2.0"},
      {"{\"version\":\"vvv0.2.0\"," + flat + "}", true, "0.2.0"},
      {"{\"name\":\"0.2.0\"," + flat + "}", true, "0.2.0"},
      {"{\"version\":\"0.2.0\",\"name\":\"0.2.0\"," + flat + "}", false, nullptr},
      {"{\"version\":\"0.2.0\",\"version\":\"0.3.0\"," + flat + "}", false, nullptr},
      {"{\"version\":\"0.2.0\"," + flat + ",\"x\":1,\"x\":2}", false, nullptr},
      {"{\"version\":\"v\"," + flat + "}", false, nullptr},
      {"{\"version\":\"0.2\"," + flat + "}", false, nullptr},
      {"{\"version\":2," + flat + "}", false, nullptr},
      {"{" + flat + "}", false, nullptr},
      {"{\"version\":\"0.2.0\"," + url + "}", false, nullptr},
      {"{\"version\":\"0.2.0\"," + std::string(kSig) + "}", false, nullptr},
      {"{\"version\":\"0.2.0\",\"url\":\"not a url\"," + std::string(kSig) + "}", false, nullptr},
      {"{\"version\":\"0.2.0\",\"pub_date\":\"2026-12-17T00:00:00+02:00\"," + flat + "}", true,
       "0.2.0"},
      {"{\"version\":\"0.2.0\",\"pub_date\":\"2026-12-17\"," + flat + "}", false, nullptr},
      {"{\"version\":\"0.2.0\",\"pub_date\":\"last week\"," + flat + "}", false, nullptr},
      {"{\"version\":\"0.2.0\",\"notes\":\"fixes\",\"extra\":[1]," + flat + "}", true, "0.2.0"},
      {"{\"version\":\"0.2.0\",\"notes\":5," + flat + "}", false, nullptr},
      // Platforms form: top-level url/signature are not needed and ignored.
      {"{\"version\":\"0.2.0\",\"platforms\":{\"linux-x86_64\":{" + flat + "}}}", true, "0.2.0"},
      {"{\"version\":\"0.2.0\",\"platforms\":{\"linux-x86_64\":{" + url + "}}}", false, nullptr},
      {"{\"version\":\"0.2.0\",\"platforms\":[]}", false, nullptr},
      {"[1,2]", false, nullptr},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.body);
    EXPECT_EQ(m.ok(), c.ok) << c.body << " -> " << (m ? "a manifest" : m.error().text);
    if (!m) {
      // Every refused body in the table is valid JSON, even the bare array, so the failure must be
      // reported as a bad manifest and not as a reply in another format.
      EXPECT_FALSE(m.error().not_json) << c.body;
    }
    // The null check covers a body that was accepted against expectation; the mismatch is already
    // reported above and there is no version to compare.
    if (m && c.version != nullptr) {
      EXPECT_EQ(m->version.to_string(), c.version);
    }
  }
  // The second body is a complete manifest followed by a NUL byte and more text. The explicit
  // length of 20 (the NUL plus 19 characters) keeps those bytes, since building the string from a
  // plain literal would stop at the NUL. A parser that stopped there too would wrongly accept the
  // body.
  for (const std::string& body :
       {std::string("<html>"),
        "{\"version\":\"0.2.0\"," + flat + "}" + std::string("\0{\"version\":\"9.9.9\"}", 20)}) {
    auto refused = parse_manifest(body);
    ASSERT_FALSE(refused) << body;
    EXPECT_TRUE(refused.error().not_json) << body;
  }
}

// Replies made to crash or stall the client: refused with an error, and the process (this
// test) goes on.
TEST(DecodeManifest, RefusesDeepAndOversizedReplies) {
  const std::string flat =
      "\"version\":\"0.2.0\",\"url\":\"https://x.example/p\"," + std::string(kSig);
  std::string deep = "{" + flat + ",\"x\":";
  // Each round adds five characters and later one closing brace, about 600,000 bytes in total.
  // That stays under the 1 MiB limit, so the refusal has to come from the depth check and not from
  // the size check.
  for (int i = 0; i < 100'000; ++i) deep += "{\"a\":";
  deep += "1" + std::string(100'000, '}') + "}";
  ASSERT_GT(deep.size(), 600'000u);

  std::string at_bound = "{" + flat + "}";
  at_bound.resize(kMaxManifestBytes, ' ');  // white space after the value is fine
  std::string padded = at_bound + " ";

  struct Case {
    const char* name;
    std::string body;
    const char* error;  // nullptr: accepted
  };
  // The outer object counts as the first level, so 63 arrays inside it make 64 and pass, while 64
  // make 65 and fail. The last body is too large, too deep and unterminated at once; expecting the
  // size error shows that the length is checked before any parsing.
  const Case cases[] = {
      {"a member nested 100,000 deep", deep,
       "manifest: arrays and objects nested deeper than 64 levels"},
      {"65 levels", "{" + flat + ",\"x\":" + std::string(64, '[') + std::string(64, ']') + "}",
       "manifest: arrays and objects nested deeper than 64 levels"},
      {"64 levels", "{" + flat + ",\"x\":" + std::string(63, '[') + std::string(63, ']') + "}",
       nullptr},
      {"exactly 1 MiB", at_bound, nullptr},
      {"one byte more", padded, "manifest: the reply is larger than 1 MiB"},
      {"16 million unterminated [", std::string(16u << 20, '['),
       "manifest: the reply is larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.body);
    EXPECT_EQ(m.ok(), c.error == nullptr) << c.name;
    if (!m && c.error != nullptr) {
      EXPECT_EQ(m.error().text, c.error) << c.name;
      EXPECT_FALSE(m.error().not_json) << c.name;
    }
  }
}

// The order of platform_keys decides, not the order in the manifest: with both darwin keys
// present, "darwin-aarch64-app" wins with B although it is listed second.
TEST(DecodeManifest, PlatformChoiceFollowsKeyOrder) {
  const std::string a = "{\"url\":\"https://x.example/a\",\"signature\":\"A\"}";
  const std::string b = "{\"url\":\"https://x.example/b\",\"signature\":\"B\"}";
  auto keys = platform_keys(test_client());
  ASSERT_EQ(keys, (std::vector<std::string>{"darwin-aarch64-app", "darwin-aarch64"}));
  struct Case {
    std::string platforms;
    const char* chosen;  // nullptr: none
  };
  const Case cases[] = {
      {"{\"darwin-aarch64\":" + a + "}", "A"},
      {"{\"darwin-aarch64\":" + a + ",\"darwin-aarch64-app\":" + b + "}", "B"},
      {"{\"linux-x86_64\":" + a + "}", nullptr},
  };
  for (const auto& c : cases) {
    // The top-level entry signed TOP is a decoy. Once "platforms" exists it must not serve as a
    // fallback, so the manifest that offers only linux-x86_64 yields no entry.
    auto m = parse_manifest(
        "{\"version\":\"0.1.0\",\"url\":\"https://x.example/top\","
        "\"signature\":\"TOP\",\"platforms\":" +
        c.platforms + "}");
    ASSERT_TRUE(m) << m.error().text;
    auto entry = choose_platform(*m, keys);
    ASSERT_EQ(entry.has_value(), c.chosen != nullptr) << c.platforms;
    if (entry) {
      EXPECT_EQ(entry->signature, c.chosen);
    }
  }
  // Without "platforms" the top-level url and signature are the entry, whatever the keys are. A
  // plain http package address is accepted here, unlike the endpoints in the settings, which must
  // be https.
  auto flat =
      parse_manifest("{\"version\":\"0.1.0\",\"url\":\"http://x.example/p\",\"signature\":\"S\"}");
  ASSERT_TRUE(flat);
  auto entry = choose_platform(*flat, keys);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->url, "http://x.example/p");
}

TEST(ExpandEndpoint, ReplacesEncodedThenPlainPlaceholders) {
  UpdateClient client = test_client();
  // The plus sign is the interesting part: it must come out as %2B in both path and query, because
  // a bare plus in a query is often read as a space.
  client.current_version = *parse_version("1.2.3-rc.1+b.7");
  EXPECT_EQ(expand_endpoint(client,
                            "https://u.example/{{target}}/{{arch}}/{{bundle_type}}/"
                            "{{current_version}}?t=%7B%7Btarget%7D%7D&v=%7B%7Bcurrent_version%7D%7D"
                            "&again={{target}}&platform={{target}}-{{arch}}"),
            "https://u.example/darwin/aarch64/app/1.2.3-rc.1%2Bb.7?t=darwin&v=1.2.3-rc.1%2Bb.7"
            "&again=darwin&platform=darwin-aarch64");
  // An address without placeholders must come back unchanged.
  EXPECT_EQ(expand_endpoint(client, "https://u.example/download/latest.json"),
            "https://u.example/download/latest.json");
}

// HOME is set to a fixed value because some results depend on it, and it stays set for the rest of
// the process.
TEST(BundleLocation, DerivedFromExecutablePath) {
  ::setenv("HOME", "/home/ann", 1);
  struct Case {
    const char* executable;
    const char* bundle;  // nullptr: none
  };
  // A final bin directory is dropped from the path; otherwise the executable's own directory is
  // the bundle. Paths that are relative, or that lead to a shared place such as /, /usr, /opt or
  // the home directory, give none. For example, /home/ann/bin/kelvane would lead to /home/ann, and
  // replacing that would replace the whole home directory.
  const Case cases[] = {
      {"/home/ann/My Apps/K/bin/kelvane", "/home/ann/My Apps/K"},
      {"/opt/kelvane/bin/kelvane", "/opt/kelvane"},
      {"/home/ann/apps/kelvane/bin/kelvane", "/home/ann/apps/kelvane"},
      {"/home/ann/apps/kelvane/kelvane", "/home/ann/apps/kelvane"},
      {"kelvane", nullptr},
      {"./bin/kelvane", nullptr},
      {"apps/kelvane/bin/kelvane", nullptr},
      {"/kelvane", nullptr},
      {"/usr/bin/kelvane", nullptr},
      {"/usr/local/bin/kelvane", nullptr},
      {"/bin/kelvane", nullptr},
      {"/opt/kelvane", nullptr},
      {"/home/ann/.local/bin/kelvane", nullptr},
      {"/home/ann/bin/kelvane", nullptr},
      {"/home/ann/kelvane", nullptr},
  };
  for (const auto& c : cases) {
    auto bundle = bundle_location_for(c.executable);
    ASSERT_EQ(bundle.has_value(), c.bundle != nullptr) << c.executable;
    if (bundle) {
      EXPECT_EQ(bundle->string(), c.bundle) << c.executable;
    }
  }
}

// The expected target and architecture are those of the host, so this test passes only on Linux
// x86_64. An empty endpoint list and a relative executable path, from which no bundle can be
// derived, must each make creation fail.
TEST(CreateUpdateClient, NamesThisMachineAndFailsWithoutEndpointOrBundle) {
  UpdaterSettings settings{{"https://u.example/latest.json"}, "key"};
  auto client = create_update_client(settings, "0.1.0", "/opt/kelvane/bin/kelvane");
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(client->target, "linux");
  EXPECT_EQ(client->arch, "x86_64");
  EXPECT_EQ(client->bundle_type, "app");
  EXPECT_EQ(client->current_version.to_string(), "0.1.0");
  EXPECT_FALSE(create_update_client(UpdaterSettings{{}, "key"}, "0.1.0", "/opt/k/bin/k"));
  EXPECT_FALSE(create_update_client(settings, "0.1.0", "kelvane"));
}

TEST(UpdaterSettings, EndpointsMustBeHttps) {
  struct Case {
    const char* json;
    bool ok;
  };
  // One bad address refuses the whole list, even after a good one. Placeholders are allowed
  // although braces are not legal in a finished URL, since they are replaced later.
  const Case cases[] = {
      {R"({"endpoints":["https://u.example/latest.json"],"pubkey":"k"})", true},
      {R"({"endpoints":["https://u.example/{{target}}/{{arch}}"],"pubkey":"k"})", true},
      {R"({"endpoints":["https://a.example/x","https://b.example/y"],"pubkey":"k"})", true},
      {R"({"endpoints":["http://u.example/latest.json"],"pubkey":"k"})", false},
      {R"({"endpoints":["https://a.example/x","ftp://b.example/y"],"pubkey":"k"})", false},
      {R"({"endpoints":["not a url"],"pubkey":"k"})", false},
      {R"({"endpoints":[],"pubkey":"k"})", false},
      {R"({"endpoints":"https://u.example/","pubkey":"k"})", false},
      {R"({"endpoints":["https://u.example/"]})", false},
  };
  for (const auto& c : cases) {
    auto s = parse_updater_settings(nlohmann::json::parse(c.json));
    EXPECT_EQ(s.ok(), c.ok) << c.json << " -> " << (s ? "settings" : s.error());
  }
}

TEST(UpdaterSettings, BuiltInSectionIsValidAndItsKeyIsPublic) {
  auto settings = builtin_updater_settings();
  ASSERT_TRUE(settings) << settings.error();
  ASSERT_FALSE(settings->endpoints.empty());
  // Counts the characters of the key text as stored, so a shortened or padded key fails here
  // before it is used below.
  EXPECT_EQ(settings->pubkey.size(), 152u);
  // A public key, not a secret one: verifying anything against it must get past decoding
  // the key and fail only on the (absent) signature.
  auto status = verify_package({}, "", settings->pubkey);
  EXPECT_EQ(status.error(), "signature: invalid base64");
}

}  // namespace
}  // namespace kelvane::updates
