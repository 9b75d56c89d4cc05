/*
 * Builds the process-wide settings record in two phases. Static initialisation creates the
 * instance, parses the command line and registers the record as the source of report data. Init
 * later layers the values: the install-config JSON replaces the defaults, the drive choice sets
 * the folders, and the options given overwrite both. The order matters, because the earlier steps
 * assign whole groups of fields and would wipe out option values if they ran last. The registry
 * values are written at the end, from the final channel and text.
 */
#include "installer/global_config.h"

#include "base/logger.h"
#include "base/product_paths.h"
#include "base/registry.h"
#include "base/text.h"
#include "base/url_query.h"
#include "installer/drive_choice.h"
#include "installer/install_config_trailer.h"
#include "platform/command_line.h"
#include "platform/system.h"
#include "report/report_context.h"

namespace installer {

namespace {

using platform::OptionType;

// The options in registration order.
constexpr struct {
  // The lookups in InitInstallConfig and ParseCmd repeat these names as literals, so a renamed
  // option must change in both places. The table is constexpr and therefore ready when static
  // initialisation builds the instance.
  const char* name;
  // Pairs with the getter used for the option: GetUint64, GetInt or GetString. On/off options are
  // kInt and become bool in ParseCmd.
  OptionType type;
} kOptions[] = {
    {"force-channel", OptionType::kUint64},
    {"mode", OptionType::kInt},
    {"pullup-type", OptionType::kInt},
    {"show-install-tips", OptionType::kInt},
    {"disable-self-update", OptionType::kInt},
    {"full-install", OptionType::kInt},
    {"auto-start-market", OptionType::kInt},
    {"client-type", OptionType::kInt},
    {"create-desktop-link", OptionType::kInt},
    {"create-start-menu-link", OptionType::kInt},
    {"show-tray-icon", OptionType::kInt},
    {"engine-type", OptionType::kInt},
    {"install-action", OptionType::kInt},
    {"install-ui", OptionType::kInt},
    {"app-install-mode", OptionType::kInt},
    {"auto-authorize", OptionType::kInt},
    {"app-id", OptionType::kString},
    {"from-source", OptionType::kString},
    {"download-directory", OptionType::kString},
    {"pseudo-protocol", OptionType::kString},
    {"sdk-product", OptionType::kString},
};

constexpr const char* kPcSdkInstallPrefix = "com.pcwmxsdk.install.";

// Built during static initialisation, before the entry point, as the start-up expects.
[[maybe_unused]] GlobalConfig& g_static_instance = GlobalConfig::Instance();

}  // namespace

GlobalConfig& GlobalConfig::Instance() {
  // Never destroyed: detached threads (the env-status report, a task thread that outlived its
  // exit wait) may still read it while the process exits.
  static GlobalConfig* instance = [] {
    auto* config = new GlobalConfig(platform::ProcessArguments());
    // Captures the pointer instead of calling Instance(), whose static is still being initialised
    // at this point. The pointer stays valid because the record is never destroyed.
    report::SetReportContextSource([config] { return config->MakeReportContext(); });
    return config;
  }();
  return *instance;
}

report::ReportContext GlobalConfig::MakeReportContext() {
  report::ReportContext c;
  c.app_id = app_id;
  c.app_type = app_type;
  c.channel_id = channel_id;
  c.build_id = build_id;
  c.version = version;
  c.from_source = install_config_json_copy;
  // May run the installation check if nobody asked before, so this method cannot be const.
  c.client_installed = IsClientInstalled();
  c.exp_id = exp_id;
  c.sdk_product = sdk_product;
  c.engine_type = engine_type;
  c.install_ui = install_ui;
  c.agreement_accepted = agreement_accepted;
  c.create_start_menu_link = create_start_menu_link;
  c.create_desktop_link = create_desktop_link;
  c.auto_start_market = auto_start_market;
  c.exit_code = exit_code;
  c.detail_code_0 = detail_code_0;
  c.detail_code_1 = detail_code_1;
  c.detail_code_2 = detail_code_2;
  c.detail_code_3 = detail_code_3;
  c.error_message = error_message;
  c.error_message_1 = error_message_1;
  c.error_message_2 = error_message_2;
  c.current_component = current_component;
  c.install_duration = install_duration;
  return c;
}

GlobalConfig::GlobalConfig(const std::vector<std::string>& argv) {
  for (const auto& option : kOptions) command_line_.Add(option.name, option.type);
  command_line_.Parse(argv);
}

void GlobalConfig::Init() {
  InitInstallConfig();
  // Must come before ParseCmd: it assigns download_dir unconditionally and would overwrite
  // --download-directory.
  InitPaths(*this);
  ParseCmd();
  // Runs after ParseCmd so that a --pseudo-protocol value supplies the rid instead of the one from
  // the JSON.
  ParsePseudoProtocolRid();
  TLOG("install version: {}", version);
  // From here on the answer is fixed for the process; a client installed later in this run does
  // not change it.
  if (!IsClientInstalled()) {
    TLOG("set channel id: {}", channel_id);
    const std::wstring key = base::ProductPaths::Instance().GetRegistryKey(base::kComponentOther);
    // Only the low half is kept, though the value is a QWORD: a channel_id of 0x100000005 is
    // stored as 5.
    base::RegWriteQword(base::HKEY_LOCAL_MACHINE, key, L"ChannelId", channel_id & 0xFFFFFFFFu);
    base::RegWriteString(base::HKEY_LOCAL_MACHINE, key, L"InstallSource",
                         base::Utf8ToWide(install_config_json));
  }
}

void GlobalConfig::ReadInstallConfig() {
  const auto result =
      ReadInstallConfigTrailer(trailer_file.empty() ? platform::ModuleNativePath() : trailer_file);
  if (!result.json) {
    TLOG("{}", result.failure);
    // Both texts stay as they were. If they are empty, the parse in InitInstallConfig throws and
    // the defaults remain.
    return;
  }
  install_config_json = *result.json;
  install_config_json_copy = *result.json;
}

void GlobalConfig::InitInstallConfig() {
  if (auto from_source = command_line_.GetString("from-source")) {
    install_config_json = *from_source;
    install_config_json_copy = base::WideToUtf8(base::Utf8ToWide(*from_source));
  } else {
    ReadInstallConfig();
  }
  TLOG("install source: {}", install_config_json);

  try {
    const auto json = nlohmann::json::parse(install_config_json);
    // Read into a separate object, so that an exception halfway leaves the record's fields
    // untouched.
    InstallConfig fresh = ReadInstallConfigJson(json);
    // Replaces only the InstallConfig part; the members that GlobalConfig adds, such as the parsed
    // command line, are kept.
    static_cast<InstallConfig&>(*this) = std::move(fresh);
    // Appends without clearing, so a second call would list the images twice.
    for (const auto& url : carousel_image_url) carousel_images.push_back({false, url, L""});
  } catch (const std::exception& e) {
    TLOG("parse install json failed: {} raw: {}", e.what(), install_config_json);
  }

  // This is still the JSON's value, as the options are applied later; a --pseudo-protocol value is
  // never cut out of the text.
  if (!client_pseudo_protocol.empty()) {
    if (const size_t at = install_config_json.find(client_pseudo_protocol);
        at != std::string::npos) {
      install_config_json.erase(at, client_pseudo_protocol.size());
    }
    install_config_json_copy = install_config_json;
  }
}

void GlobalConfig::ParseCmd() {
  const auto& cmd = command_line_;
  if (auto forced = cmd.GetUint64("force-channel")) {
    const uint64_t origin = channel_id;
    channel_id = *forced;
    TLOG("[ForceChannel][Origin]:{} [Force]: {}", origin, channel_id);
  }
  auto set_int = [&cmd](const char* name, int32_t& field) {
    // An option that was not given leaves its field alone, which keeps the value from the JSON or
    // the default.
    if (auto v = cmd.GetInt(name)) field = *v;
  };
  auto set_flag = [&cmd](const char* name, bool& field) {
    // Zero switches the flag off and any other number, such as 2 or -1, switches it on.
    if (auto v = cmd.GetInt(name)) field = *v != 0;
  };
  auto set_text = [&cmd](const char* name, std::string& field) {
    if (auto v = cmd.GetString(name)) field = *v;
  };
  set_int("pullup-type", pullup_type);
  set_int("mode", install_mode);
  set_flag("show-install-tips", show_install_tips);
  set_flag("disable-self-update", disable_self_update);
  set_flag("full-install", full_install);
  set_int("auto-start-market", auto_start_market);
  set_int("client-type", client_type);
  set_int("create-desktop-link", create_desktop_link);
  set_int("create-start-menu-link", create_start_menu_link);
  set_int("show-tray-icon", show_tray_icon);
  set_text("app-id", app_id);
  // The field name differs from the option: this one sets install_priority, while "mode" above
  // sets install_mode.
  set_int("app-install-mode", install_priority);
  set_text("pseudo-protocol", client_pseudo_protocol);
  set_int("auto-authorize", auto_authorize);
  // The arguments of this platform are UTF-8, its file-system encoding.
  if (auto dir = cmd.GetString("download-directory")) download_dir = base::Utf8ToWide(*dir);
  set_int("engine-type", engine_type);
  set_int("install-action", install_action);
  set_int("install-ui", install_ui);
  set_text("sdk-product", sdk_product);
  TLOG("[PullupType]: {} [InstallMode]: {}", pullup_type, install_mode);
}

void GlobalConfig::ParsePseudoProtocolRid() {
  if (client_pseudo_protocol.empty()) return;
  const base::UrlQuery query = base::ParseUrlQuery(client_pseudo_protocol);
  auto it = query.params.find("rid");
  // A query without "rid" clears the field, whereas an empty protocol returns above and leaves it
  // unchanged.
  pseudo_protocol_rid = it == query.params.end() ? std::string() : it->second;
}

bool GlobalConfig::IsClientInstalled() {
  // Concurrent callers wait for the first check to finish, so the plain bool can be read
  // afterwards without a lock.
  std::call_once(client_installed_once_, [this] {
    client_installed_ = base::ProductPaths::Instance().CheckClientInstalled();
  });
  return client_installed_;
}

bool GlobalConfig::ShouldPullUpApp() const {
  // rfind with position 0 tests only the start of the text: "com.pcwmxsdk.install.x" gives 0 and
  // is excluded, while an id with the prefix further in still counts.
  return !app_id.empty() && app_id.rfind(kPcSdkInstallPrefix, 0) != 0 && app_pullup_type != 2;
}

bool GlobalConfig::IsPcSdkSource() const { return source_trace == "PcwmxSdk"; }

}  // namespace installer
