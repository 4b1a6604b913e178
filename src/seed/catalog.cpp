#include "seed/catalog.hpp"

#include <array>
#include <initializer_list>
#include <map>

#include "core/text.hpp"
#include "db/sqlc/convert.hpp"
#include "platform/id/id.hpp"
#include "wire/format.hpp"

namespace qv::seed {
namespace {

using Cap = sqlcgen::ModelCapability;

// The keys are placeholders for the local fake providers, not credentials
// of any real provider; their lengths are those of the keys they stand in
// for.
constexpr std::array<accountSeed, 4> kAccounts = {{
    {"Dev OpenAI", "openai", "http://127.0.0.1:9980/v1", "sk-dev-openai-placeholder-key-01", "asset:openai.svg"},
    {"Dev Anthropic", "anthropic", "http://127.0.0.1:9981", "sk-ant-dev-placeholder-key-0000001",
     "asset:anthropic.svg"},
    {"Dev Google", "google", "http://127.0.0.1:9982", "dev-google-placeholder-key-000001", "asset:google.svg"},
    {"Dev Local Gateway", "openai-compatible", "http://127.0.0.1:9983/v1", "sk-dev-local-placeholder-key-001",
     "asset:open-router.svg"},
}};
static_assert(kAccounts[0].APIKey.size() == 32 && kAccounts[1].APIKey.size() == 34 &&
              kAccounts[2].APIKey.size() == 33 && kAccounts[3].APIKey.size() == 32);

constexpr std::array<mappingSeed, 22> kMappings = {{
    {"Dev OpenAI", "gpt-4o-mini"},
    {"Dev OpenAI", "gpt-4o"},
    {"Dev OpenAI", "gpt-4.1-mini"},
    {"Dev OpenAI", "o3-mini"},
    {"Dev OpenAI", "gpt-image-1"},
    {"Dev Anthropic", "claude-3-5-haiku-latest"},
    {"Dev Anthropic", "claude-3-5-sonnet-latest"},
    {"Dev Anthropic", "claude-3-opus-latest"},
    {"Dev Google", "gemini-1.5-flash"},
    {"Dev Google", "gemini-1.5-pro"},
    {"Dev Google", "gemini-2.0-flash"},
    {"Dev Local Gateway", "deepseek-v4.1-flash"},
    {"Dev Local Gateway", "deepseek-chat"},
    {"Dev Local Gateway", "deepseek-reasoner"},
    {"Dev Local Gateway", "qwen2.5-72b-instruct"},
    {"Dev Local Gateway", "llama-3.1-8b-instruct"},
    {"Dev Local Gateway", "llama-3.3-70b-instruct"},
    {"Dev Local Gateway", "mistral-small-latest"},
    {"Dev Local Gateway", "grok-2-latest"},
    {"Dev Local Gateway", "moonshot-v1-128k"},
    {"Dev Local Gateway", "glm-4-plus"},
    {"Dev Local Gateway", "command-r-plus"},
}};

// One model as the table writes it: rates and sizes as decimal texts,
// dates as year-month-day, 0 for a size the model does not have.
struct modelRow {
  const char* slug;
  const char* name;
  const char* vendor;
  const char* rateIn;
  const char* rateOut;
  const char* ratePerImage;
  std::int32_t contextWindow;
  std::int32_t maxOutputTokens;
  const char* parameterCount;  // "" when unknown
  const char* license;
  const char* knowledgeCutoff;
  const char* releaseDate;
  const char* icon;
  std::vector<Cap> capabilities;
  const char* description;
  const char* documentationURL;
};

// TEXT, TOOL and JSON, then the extras in order.
std::vector<Cap> caps(std::initializer_list<Cap> extras = {}) {
  std::vector<Cap> out;
  out.reserve(3 + extras.size());
  for (Cap c : {Cap::TEXT, Cap::TOOL, Cap::JSON}) out.push_back(c);
  for (Cap c : extras) out.push_back(c);
  return out;
}

std::vector<modelRow> modelRows() {
  return {
      {"gpt-4o-mini", "GPT-4o mini", "OpenAI", "150", "600", "0", 128000, 16384, "", "Proprietary", "2024-10-01",
       "2024-07-18", "asset:openai.svg", caps({Cap::IMAGE}),
       "Model kecil serba bisa dari OpenAI \xE2\x80\x94 cocok untuk chat umum dan tugas ringan.",
       "https://platform.openai.com/docs/models/gpt-4o-mini"},
      {"gpt-4o", "GPT-4o", "OpenAI", "2500", "10000", "0", 128000, 16384, "", "Proprietary", "2024-10-01",
       "2024-05-13", "asset:openai.svg", caps({Cap::IMAGE}), "Model multimodal unggulan OpenAI untuk teks dan gambar.",
       "https://platform.openai.com/docs/models/gpt-4o"},
      {"gpt-4.1-mini", "GPT-4.1 mini", "OpenAI", "400", "1600", "0", 1047576, 32768, "", "Proprietary", "2024-06-01",
       "2025-04-14", "asset:openai.svg", caps({Cap::IMAGE}),
       "Model hemat dengan konteks panjang dan kemampuan instruksi yang kuat.",
       "https://platform.openai.com/docs/models/gpt-4.1-mini"},
      {"o3-mini", "o3-mini", "OpenAI", "1100", "4400", "0", 200000, 100000, "", "Proprietary", "2023-10-01",
       "2025-01-31", "asset:openai.svg", caps({Cap::REASONING}),
       "Model penalaran ringkas OpenAI untuk tugas matematika dan kode.",
       "https://platform.openai.com/docs/models/o3-mini"},
      {"gpt-image-1", "GPT Image 1", "OpenAI", "0", "0", "40", 0, 0, "", "Proprietary", "2024-12-01", "2025-04-23",
       "asset:openai.svg", {Cap::IMAGE_GEN}, "Model pembuatan gambar OpenAI. Ditagih per gambar.",
       "https://platform.openai.com/docs/models/gpt-image-1"},
      {"claude-3-5-haiku-latest", "Claude 3.5 Haiku", "Anthropic", "800", "4000", "0", 200000, 8192, "",
       "Proprietary", "2024-07-01", "2024-11-04", "asset:anthropic.svg", caps(),
       "Model cepat Anthropic dengan konteks panjang dan kualitas bahasa yang baik.",
       "https://docs.anthropic.com/en/docs/about-claude/models"},
      {"claude-3-5-sonnet-latest", "Claude 3.5 Sonnet", "Anthropic", "3000", "15000", "0", 200000, 8192, "",
       "Proprietary", "2024-04-01", "2024-10-22", "asset:anthropic.svg", caps({Cap::IMAGE}),
       "Model seimbang Anthropic dengan penglihatan dan penalaran kuat.",
       "https://docs.anthropic.com/en/docs/about-claude/models"},
      {"claude-3-opus-latest", "Claude 3 Opus", "Anthropic", "15000", "75000", "0", 200000, 4096, "", "Proprietary",
       "2023-08-01", "2024-02-29", "asset:anthropic.svg", caps({Cap::IMAGE}),
       "Model paling kuat dari keluarga Claude 3 untuk tugas kompleks.",
       "https://docs.anthropic.com/en/docs/about-claude/models"},
      {"gemini-1.5-flash", "Gemini 1.5 Flash", "Google", "75", "300", "0", 1000000, 8192, "", "Proprietary",
       "2024-08-01", "2024-09-24", "asset:google-gemini.svg", caps({Cap::IMAGE, Cap::VIDEO}),
       "Model multimodal cepat dari Google dengan harga murah.", "https://ai.google.dev/gemini-api/docs/models"},
      {"gemini-1.5-pro", "Gemini 1.5 Pro", "Google", "1250", "5000", "0", 2000000, 8192, "", "Proprietary",
       "2024-08-01", "2024-09-24", "asset:google-gemini.svg", caps({Cap::IMAGE, Cap::VIDEO}),
       "Model konteks sangat panjang Google untuk dokumen besar dan video.",
       "https://ai.google.dev/gemini-api/docs/models"},
      {"gemini-2.0-flash", "Gemini 2.0 Flash", "Google", "100", "400", "0", 1048576, 8192, "", "Proprietary",
       "2024-08-01", "2025-02-05", "asset:google-gemini.svg", caps({Cap::IMAGE, Cap::VIDEO, Cap::AUDIO}),
       "Generasi Gemini terbaru: cepat, multimodal, dan mendukung audio.",
       "https://ai.google.dev/gemini-api/docs/models"},
      {"deepseek-v4.1-flash", "DeepSeek V4.1 Flash", "DeepSeek", "150", "600", "0", 131072, 16384, "", "MIT",
       "2025-06-01", "2026-04-15", "asset:deepseek.svg", caps(),
       "Varian Flash DeepSeek V4.1 \xE2\x80\x94 cepat dan murah untuk chat bervolume tinggi.",
       "https://api-docs.deepseek.com/"},
      {"deepseek-chat", "DeepSeek Chat", "DeepSeek", "270", "1100", "0", 65536, 8192, "671000", "MIT", "2024-07-01",
       "2024-12-26", "asset:deepseek.svg", caps(), "Model chat DeepSeek V3 dengan harga murah dan konteks 64k.",
       "https://api-docs.deepseek.com/quick_start/pricing"},
      {"deepseek-reasoner", "DeepSeek Reasoner", "DeepSeek", "550", "2190", "0", 65536, 8192, "671000", "MIT",
       "2024-07-01", "2025-01-20", "asset:deepseek.svg", caps({Cap::REASONING}),
       "Model penalaran DeepSeek R1 yang menampilkan rantai pemikiran.",
       "https://api-docs.deepseek.com/guides/reasoning_model"},
      {"qwen2.5-72b-instruct", "Qwen2.5 72B Instruct", "Alibaba", "400", "1200", "0", 131072, 8192, "72000",
       "Apache-2.0", "2024-09-01", "2024-09-19", "asset:qwen.svg", caps(),
       "Model besar Qwen2.5 untuk instruksi multibahasa dan kode.", "https://qwenlm.github.io/blog/qwen2.5/"},
      {"llama-3.1-8b-instruct", "Llama 3.1 8B Instruct", "Meta", "50", "80", "0", 131072, 8192, "8000", "Llama-3.1",
       "2023-12-01", "2024-07-23", "asset:meta.svg", caps(),
       "Model kecil Llama 3.1 yang cepat dan hemat untuk tugas ringan.",
       "https://www.llama.com/docs/model-cards-and-prompt-formats/llama3_1/"},
      {"llama-3.3-70b-instruct", "Llama 3.3 70B Instruct", "Meta", "590", "790", "0", 131072, 8192, "70000",
       "Llama-3.3", "2023-12-01", "2024-12-06", "asset:meta.svg", caps(),
       "Model terbuka besar Meta dengan kualitas mendekati model tertutup.",
       "https://www.llama.com/docs/model-cards-and-prompt-formats/llama3_3/"},
      {"mistral-small-latest", "Mistral Small", "Mistral AI", "200", "600", "0", 131072, 8192, "24000", "Apache-2.0",
       "2024-10-01", "2025-01-30", "asset:mistral-ai.svg", caps(),
       "Model ringan Mistral dengan latensi rendah dan konteks 128k.",
       "https://docs.mistral.ai/getting-started/models/"},
      {"grok-2-latest", "Grok 2", "xAI", "2000", "10000", "0", 131072, 8192, "", "Proprietary", "2024-10-01",
       "2024-12-12", "asset:grok.svg", caps({Cap::IMAGE}), "Model Grok 2 dari xAI dengan kemampuan penglihatan.",
       "https://docs.x.ai/docs/models"},
      {"moonshot-v1-128k", "Moonshot v1 128k", "Moonshot AI", "3000", "12000", "0", 131072, 8192, "", "Proprietary",
       "2024-06-01", "2024-09-01", "asset:kimi-ai.svg", caps(),
       "Model Moonshot (Kimi) dengan konteks 128k untuk dokumen panjang.", "https://platform.moonshot.ai/docs"},
      {"glm-4-plus", "GLM-4 Plus", "Zhipu AI", "700", "700", "0", 131072, 8192, "", "Proprietary", "2024-08-01",
       "2024-11-01", "asset:z-ai.svg", caps(), "Model GLM-4 Plus dari Zhipu AI untuk chat dan pemanggilan alat.",
       "https://open.bigmodel.cn/dev/howuse/model"},
      {"command-r-plus", "Command R+", "Cohere", "2500", "10000", "0", 131072, 4096, "104000", "CC-BY-NC-4.0",
       "2024-03-01", "2024-08-30", "asset:generic.svg", caps(),
       "Model Cohere yang dioptimalkan untuk RAG dan pemanggilan alat.",
       "https://docs.cohere.com/docs/command-r-plus"},
  };
}

// A decimal text of the table; one that does not parse counts as zero.
decimal::Decimal dec(std::string_view text) {
  auto d = decimal::Decimal::Parse(text);
  return d ? *d : decimal::Decimal();
}

std::optional<decimal::Decimal> decp(std::string_view text) { return dec(text); }

// A year-month-day date of the table as UTC midnight.
Result<std::optional<sqlcgen::Time>> datep(std::string_view text) {
  sqlcgen::Time t;
  if (text.size() != 10 || !sqlcgen::ParseTime(text, t)) {
    return Fail("seed: tanggal tidak valid: " + std::string(text));
  }
  return std::optional<sqlcgen::Time>(t);
}

// NULL for an empty text.
std::optional<std::string> optional(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<std::int32_t> count(std::int32_t n) {
  if (n == 0) return std::nullopt;
  return n;
}

}  // namespace

std::span<const accountSeed> accountSeeds() { return kAccounts; }
std::span<const mappingSeed> mappingSeeds() { return kMappings; }

Result<std::vector<modelSeed>> modelCatalog() {
  std::vector<modelSeed> out;
  for (auto& r : modelRows()) {
    auto cutoff = datep(r.knowledgeCutoff);
    if (!cutoff) return Fail(cutoff.error());
    auto release = datep(r.releaseDate);
    if (!release) return Fail(release.error());
    out.push_back(modelSeed{
        .Slug = r.slug,
        .DisplayName = r.name,
        .Vendor = r.vendor,
        .Description = r.description,
        .RateIn = dec(r.rateIn),
        .RateOut = dec(r.rateOut),
        .RatePerImage = dec(r.ratePerImage),
        .ContextWindow = count(r.contextWindow),
        .MaxOutputTokens = count(r.maxOutputTokens),
        .ParameterCount = *r.parameterCount != '\0' ? decp(r.parameterCount) : std::nullopt,
        .License = optional(r.license),
        .KnowledgeCutoff = *cutoff,
        .ReleaseDate = *release,
        .DocumentationURL = optional(r.documentationURL),
        .Icon = optional(r.icon),
        .Capabilities = std::move(r.capabilities),
    });
  }
  return out;
}

Task<Result<void>> seedCatalogDev(const config::Config& cfg, const db::Store& store, std::ostream& out) {
  auto keyring = crypto::ParseKeyring(cfg.EncryptionKeys, cfg.EncryptionActiveKey);
  if (!keyring) co_return Fail(Wrap("seed katalog: keyring tidak valid", keyring.error()));
  auto accounts = co_await seedAiAccounts(*keyring, store);
  if (!accounts) co_return Fail(accounts.error());
  auto models = co_await seedModels(store);
  if (!models) co_return Fail(models.error());
  if (auto r = co_await seedMappings(store, *models, *accounts); !r) co_return r;
  out << "\xE2\x9C\x93 katalog dev siap (" << accounts->size() << " akun AI, " << models->size() << " model)\n"
      << std::flush;
  co_return Ok();
}

Task<Result<std::vector<sqlcgen::AiAccount>>> seedAiAccounts(const crypto::Keyring& keyring, const db::Store& store) {
  const std::string no_headers = wire::EncodeStringRecord({});
  const std::string no_list = wire::EncodeStringList({});
  std::vector<sqlcgen::AiAccount> out;
  for (const auto& seed : kAccounts) {
    const std::string name(seed.Name);
    auto found = co_await store.Q().GetAiAccountByName(name);
    if (!found && !db::IsNoRows(found.error())) co_return Fail(Wrap("seed akun " + name, found.error()));
    Result<sqlcgen::AiAccount> row;
    if (found) {
      const sqlcgen::UpdateAiAccountParams p{found->ID,
                                             name,
                                             std::string(seed.WireFormat),
                                             optional(seed.BaseURL),
                                             sqlcgen::AiAccountStatus::ACTIVE,
                                             optional(seed.Icon),
                                             no_headers,
                                             no_list,
                                             no_list};
      row = co_await store.Q().UpdateAiAccount(p);
    } else {
      auto sealed = keyring.Encrypt(seed.APIKey);
      if (!sealed) co_return Fail(Wrap("seed akun " + name + ": enkripsi kunci", sealed.error()));
      const sqlcgen::CreateAiAccountParams p{id::New(),
                                             name,
                                             std::string(seed.WireFormat),
                                             optional(seed.BaseURL),
                                             std::move(*sealed),
                                             sqlcgen::AiAccountStatus::ACTIVE,
                                             optional(seed.Icon),
                                             no_headers,
                                             no_list,
                                             no_list};
      row = co_await store.Q().CreateAiAccount(p);
    }
    if (!row) co_return Fail(Wrap("seed akun " + name, row.error()));
    out.push_back(std::move(*row));
  }
  co_return out;
}

Task<Result<std::vector<sqlcgen::Model>>> seedModels(const db::Store& store) {
  auto seeds = modelCatalog();
  if (!seeds) co_return Fail(seeds.error());
  std::vector<sqlcgen::Model> out;
  for (const auto& seed : *seeds) {
    auto found = co_await store.Q().GetModelBySlug(seed.Slug);
    if (!found && !db::IsNoRows(found.error())) co_return Fail(Wrap("seed model " + seed.Slug, found.error()));
    Result<sqlcgen::Model> row;
    const bool created = !found;
    if (found) {
      const sqlcgen::UpdateModelParams p{found->ID, seed.Slug, seed.DisplayName, optional(seed.Description),
                                         seed.Vendor, true,    seed.RateIn,      seed.RateOut,
                                         seed.RatePerImage};
      row = co_await store.Q().UpdateModel(p);
    } else {
      const sqlcgen::CreateModelParams p{id::New(),   seed.Slug, seed.DisplayName, optional(seed.Description),
                                         seed.Vendor, true,      seed.RateIn,      seed.RateOut,
                                         seed.RatePerImage};
      row = co_await store.Q().CreateModel(p);
    }
    if (!row) co_return Fail(Wrap("seed model " + seed.Slug, row.error()));
    if (created) {
      const sqlcgen::InsertModelRateHistoryParams h{id::New(),     row->ID,
                                                    row->RateIn,   row->RateOut,
                                                    row->RatePerImage, sqlcgen::RateChangeSource::CREATE,
                                                    std::nullopt};
      if (auto r = co_await store.Q().InsertModelRateHistory(h); !r) {
        co_return Fail(Wrap("seed riwayat tarif " + seed.Slug, r.error()));
      }
    }
    if (auto r = co_await seedModelDetail(store, *row, seed); !r) co_return Fail(r.error());
    out.push_back(std::move(*row));
  }
  co_return out;
}

Task<Result<void>> seedModelDetail(const db::Store& store, const sqlcgen::Model& model, const modelSeed& seed) {
  const sqlcgen::UpsertModelDetailParams p{id::New(),
                                           model.ID,
                                           seed.ContextWindow,
                                           seed.MaxOutputTokens,
                                           seed.ParameterCount,
                                           seed.License,
                                           seed.KnowledgeCutoff,
                                           seed.ReleaseDate,
                                           seed.DocumentationURL,
                                           seed.Icon,
                                           seed.Capabilities};
  auto r = co_await store.Q().UpsertModelDetail(p);
  if (!r) co_return Fail(Wrap("seed detail " + seed.Slug, r.error()));
  co_return Ok();
}

Task<Result<void>> seedMappings(const db::Store& store, const std::vector<sqlcgen::Model>& models,
                                const std::vector<sqlcgen::AiAccount>& accounts) {
  std::map<std::string, const sqlcgen::AiAccount*, std::less<>> by_name;
  for (const auto& a : accounts) by_name.emplace(a.Name, &a);
  std::map<std::string, const sqlcgen::Model*, std::less<>> by_slug;
  for (const auto& m : models) by_slug.emplace(m.Slug, &m);
  const std::string no_headers = wire::EncodeStringRecord({});

  for (const auto& seed : kMappings) {
    const std::string slug(seed.Slug);
    const auto account = by_name.find(seed.Account);
    if (account == by_name.end()) {
      co_return Fail("seed mapping " + slug + ": akun " + Quote(seed.Account) + " tidak ditemukan");
    }
    const auto model = by_slug.find(seed.Slug);
    if (model == by_slug.end()) co_return Fail("seed mapping " + slug + ": model tidak ditemukan");
    const sqlcgen::GetMappingByAccountAndModelParams key{account->second->ID, model->second->ID};
    auto found = co_await store.Q().GetMappingByAccountAndModel(key);
    if (found) continue;  // an existing route is the administrator's
    if (!db::IsNoRows(found.error())) co_return Fail(Wrap("seed mapping " + slug, found.error()));

    const sqlcgen::CreateMappingParams p{id::New(), key.AiAccountID, key.ModelID, slug, true, no_headers,
                                         std::nullopt, std::nullopt, std::nullopt};
    auto route = co_await store.Q().CreateMapping(p);
    if (!route) co_return Fail(Wrap("seed mapping " + slug, route.error()));
    const sqlcgen::InsertMappingRateHistoryParams h{id::New(),       route->ID,      route->AiAccountID,
                                                    route->ModelID,  route->RateIn,  route->RateOut,
                                                    route->RatePerImage, sqlcgen::RateChangeSource::CREATE,
                                                    std::nullopt};
    if (auto r = co_await store.Q().InsertMappingRateHistory(h); !r) {
      co_return Fail(Wrap("seed riwayat tarif mapping " + slug, r.error()));
    }
  }
  co_return Ok();
}

}  // namespace qv::seed
