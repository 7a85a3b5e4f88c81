// The built-in application context and the embedded asset table.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>

#include "app/startup.hpp"
#include "shell/app_context.hpp"

namespace calvenmoor::shell {
namespace {

// Decodes standard base64 with padding. The output is sized to the input, which always has room,
// since decoding only shrinks text; it is then cut to the length libsodium reports. A decode
// failure fails the test through EXPECT_EQ but still returns whatever was decoded.
std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                              text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(length);
  return out;
}

TEST(AppContext, BuiltInConfigurationAndWindow) {
  auto context = build_app_context(embedded_assets());
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->config.product_name, "Calvenmoor Desktop");
  EXPECT_EQ(context->config.identifier, "com.calvenmoor.desktop");
  EXPECT_EQ(context->product.version, (SemanticVersion{1, 1, 0}));
  // There is no content security policy in the built-in configuration.
  EXPECT_FALSE(context->config.content_security_policy);
  ASSERT_EQ(context->config.windows.size(), 1u);
  const MainWindowSettings* main = context->window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->title, "Calvenmoor — Zero-Knowledge File Explorer");
  // size() counts bytes: the title has 41 characters, and the em dash takes 3 bytes in UTF-8, so
  // the total is 43.
  EXPECT_EQ(main->title.size(), 43u);
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(main->width, 800.0);
  EXPECT_EQ(main->height, 600.0);
  EXPECT_TRUE(main->resizable);
  EXPECT_FALSE(main->center);
  // window() returns null for a label it does not have, rather than failing.
  EXPECT_EQ(context->window("other"), nullptr);
}

TEST(AppContext, StartUpBuildsItOnTheContextThreadAroundTheEmbeddedTable) {
  AppContext context = calvenmoor::create_app_context(embedded_assets());
  ASSERT_NE(context.assets, nullptr);
  EXPECT_NE(context.assets->find("/index.html"), nullptr);
  EXPECT_EQ(context.default_icon, &kDefaultIconRgba);  // the stored pixels, not a copy
  // The access rules come ready inside the context, with the same grant as
  // main_window_access_rules.
  EXPECT_TRUE(context.access_rules.check("dialog|open", "main", true));
}

TEST(AppContext, UpdaterSettingsCarryAMinisignPublicKey) {
  auto context = build_app_context(embedded_assets());
  ASSERT_TRUE(context);
  const Json& updater = context->config.facility_settings.at("updater");
  // dump() writes keys in sorted order, so the text starts with endpoints and then the pubkey key.
  EXPECT_EQ(updater.dump().find(R"({"endpoints":["http://localhost:8080/downloads/update.json"],"pubkey":)"),
            0u);
  const std::string pubkey = updater.at("pubkey");
  // The 152 base64 characters decode to a 114-byte minisign key file: a comment line, then the key
  // line.
  ASSERT_EQ(pubkey.size(), 152u);
  const std::string file = base64_decode(pubkey);
  auto newline = file.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_TRUE(file.starts_with("untrusted comment: minisign public key "));
  ASSERT_EQ(file.back(), '\n');
  // The key line runs from after the first newline up to, but not including, the trailing newline.
  // That is why the length subtracts 2: one for the newline before the line and one for the
  // newline at its end.
  const std::string key = base64_decode(file.substr(newline + 1, file.size() - newline - 2));
  ASSERT_EQ(key.size(), 42u);  // "Ed", 8-byte key id, 32-byte Ed25519 key
  EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(AppContext, VersionTextsParseStrictly) {
  EXPECT_EQ(parse_semantic_version("1.1.0").value(), (SemanticVersion{1, 1, 0}));
  for (const char* text : {"1.1", "1.1.0.0", "01.1.0", "1.x.0", "", "1..0", "-1.1.0"}) {
    EXPECT_FALSE(parse_semantic_version(text)) << text;
  }
}

TEST(DefaultIcon, IsThirtyTwoSquareOpaqueWithALightFigure) {
  // 32 × 32 pixels × 4 RGBA bytes give 4096 bytes.
  EXPECT_EQ(kDefaultIconRgba.size(), 4096u);
  bool all_opaque = true;
  int light = 0;
  for (std::size_t i = 0; i < kDefaultIconRgba.size(); i += 4) {
    all_opaque = all_opaque && kDefaultIconRgba[i + 3] == 255;
    // Only the red channel is compared, one sample per pixel, at offset i within each 4-byte
    // group.
    light += kDefaultIconRgba[i] > 0xC0;
  }
  EXPECT_TRUE(all_opaque);
  EXPECT_GT(light, 60);   // the outline and monogram are drawn
  EXPECT_LT(light, 600);  // on a dark ground
}

TEST(AssetTable, ExactPathLookupAndDecompression) {
  const AssetTable table = embedded_assets();
  const Asset* index = table.find("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->mime_type, "text/html");
  auto html = decompress_asset(*index);
  ASSERT_TRUE(html) << html.error();
  // The decompressed length must equal the length stored with the asset.
  EXPECT_EQ(html->size(), index->size);
  EXPECT_NE(html->find(R"(<div id="root"></div>)"), std::string::npos);

  // Every stored file is found under its own path and nowhere else.
  bool has_script = false;
  for (const auto& asset : table.assets) {
    // The pointer comparison proves find returns this very entry, not another with the same path.
    EXPECT_EQ(table.find(asset.path), &asset) << asset.path;
    auto bytes = decompress_asset(asset);
    ASSERT_TRUE(bytes) << asset.path;
    EXPECT_EQ(bytes->size(), asset.size);
    if (asset.mime_type == "text/javascript") {
      has_script = true;
      // Each script in the table is referenced by its path inside the HTML page.
      EXPECT_NE(html->find(std::string(asset.path)), std::string::npos) << "the page loads " << asset.path;
    }
  }
  EXPECT_TRUE(has_script);
  // find does not normalise paths. A missing leading slash fails, as do a different case, a
  // trailing slash, a shorter extension and a directory prefix.
  for (const char* path : {"index.html", "/index.htm", "/INDEX.HTML", "/", "", "/index.html/", "/assets/"}) {
    EXPECT_EQ(table.find(path), nullptr) << path;
  }
  ASSERT_EQ(table.script_hashes.size(), 1u);
  // 53 characters are the quote and "sha256-" (8 characters), the 44-character base64 of a 32-byte
  // digest, and the closing quote.
  EXPECT_EQ(table.script_hashes[0].size(), 53u);
  EXPECT_TRUE(table.script_hashes[0].starts_with("'sha256-"));
}

TEST(AssetTable, CorruptBytesAreAnError) {
  static const std::uint8_t garbage[] = {1, 2, 3, 4, 5};
  // The asset declares 10 bytes while its stored data is five bytes that do not decompress;
  // decompress_asset must fail rather than return them.
  Asset asset{"/x", "text/plain", garbage, 10};
  EXPECT_FALSE(decompress_asset(asset));
}

}  // namespace
}  // namespace calvenmoor::shell
