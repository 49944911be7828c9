#include "storage/installer.h"

#include <chrono>
#include <string_view>

#include "appliance/package_info.h"
#include "appliance/shell.h"
#include "core/command_runner.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "zconfig.pb.h"

namespace keelbox::storage {
namespace {

using namespace std::chrono_literals;

constexpr auto kInstallerTimeLimit = 1800s;
constexpr const char* kMaskedKey = "******";
constexpr const char* kInstallerScript = "keelbox_install_vault.sh";
// The two keys reach the installer through its environment: a command line is readable by every
// local user for as long as the command runs.
constexpr const char* kAccessKeyVar = "KEELBOX_INSTALL_ACCESS_KEY";
constexpr const char* kSecretKeyVar = "KEELBOX_INSTALL_SECRET_KEY";
constexpr const char* kResetScript = "/opt/keelbox_install/reset.sh";
constexpr const char* kStopScript = "/opt/keelbox_install/stop_service.sh";
constexpr const char* kDockerCronEntry = "/etc/cron.d/check_docker.sh";
constexpr const char* kMpdIpfsRepo = "/data/mpd/.ipfs";

std::string WithoutNewlines(std::string s) {
  std::erase(s, '\n');
  return s;
}

const char* Flag(bool v) { return v ? "true" : "false"; }

// The installer's output with the two keys masked, should the package print them.
std::string Masked(std::string text, const InstallRequest& request) {
  for (const std::string* key : {&request.access_key, &request.secret_key}) {
    if (key->empty()) continue;
    for (size_t pos = text.find(*key); pos != std::string::npos;
         pos = text.find(*key, pos + std::string_view(kMaskedKey).size())) {
      text.replace(pos, key->size(), kMaskedKey);
    }
  }
  return text;
}

// The package placed on the device in advance is used on the two models when asked for.
bool UsesDefaultPackage(const appliance::BoxContext& box, const InstallRequest& request) {
  const std::string& device_type = box.zconfig.deploy().device_type();
  return (device_type == "crestio" || device_type == "crest") && request.default_package;
}

// Runs a bash text with its output on the daemon's standard output and error.
Status RunEchoed(const appliance::BoxContext& box, const std::string& text) {
  auto r = appliance::shell::Run(box.runner, core::BashCommand(text), /*echo=*/true);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// The installer's bash text for a request whose package location is known (`base_url`, unused
// by the default-package form). The text holds no key: its last step replaces the shell by one
// that reads the script in with the keys, expanded from the environment (InstallerCommand), as
// its first arguments, so that no process carries them on its command line. That shell is
// named after the script ("exec -a"), which makes it the script's process for
// appliance::KillProcessByScriptName and gives the script its usual $0.
std::string InstallerCommandText(const appliance::BoxContext& box, const InstallRequest& request,
                                 const std::string& base_url) {
  const auto& deploy = box.zconfig.deploy();
  const std::string dir = appliance::shell::Word(box.paths.Resolve(kInstallerDir));
  const std::string opt = appliance::shell::Word(box.paths.Resolve("/opt"));
  const bool ipfs = request.deploy_type != "thin";
  std::string args = std::string("\"$") + kAccessKeyVar + "\" \"$" + kSecretKeyVar + "\" " +
                     Flag(deploy.is_vault());
  // The plain form knows neither the mirror and IPFS flags nor the upgrade flag.
  const bool default_package = UsesDefaultPackage(box, request);
  if (default_package || deploy.is_vault()) {
    args += std::string(" ") + Flag(request.use_cn_mirror) + " " + Flag(ipfs) +
            (request.upgrade ? " -u" : "");
  }
  const std::string run = std::string(" && cd ") + dir + " && exec -a " + kInstallerScript +
                          " bash -c " +
                          core::ShellQuote(std::string(". ./") + kInstallerScript + " " + args);

  if (default_package) {
    const std::string package = core::ShellQuote(box.paths.Resolve(
        "/opt/keelbox_install_" +
        WithoutNewlines(std::string(core::text::TrimSpace(deploy.device_type()))) + ".tar.bz2"));
    // The upgrade text has always carried two blanks before its first "&&".
    return "rm -rf " + dir + (request.upgrade ? "  && " : " && ") + "tar -xvf " + package + " -C " +
           opt + run;
  }

  const std::string version(core::text::TrimSpace(request.version));
  const std::string url = WithoutNewlines(base_url + "/keelbox_install_" + version + ".tar.bz2");
  const std::string package = core::ShellQuote(
      box.paths.Resolve(WithoutNewlines("/opt/keelbox_install_" + version + ".tar.bz2")));
  return "rm -rf " + dir + " && wget " + core::ShellQuote(url) + " -O " + package +
         " && tar -xvf " + package + " -C " + opt + run;
}

core::Command InstallerCommand(const appliance::BoxContext& box, const InstallRequest& request,
                               const std::string& base_url) {
  core::Command command =
      core::BashCommand(InstallerCommandText(box, request, base_url), kInstallerTimeLimit);
  command.extra_env = {std::string(kAccessKeyVar) + "=" + request.access_key,
                       std::string(kSecretKeyVar) + "=" + request.secret_key};
  return command;
}

}  // namespace

Status SvcRun(const appliance::BoxContext& box, const InstallRequest& request) {
  log::Infof(
      "start to deploy service,Version is %s,upgrade is %t,defaultPackage is %t,useCnMirror is "
      "%t,deployType is %s",
      request.version, request.upgrade, request.default_package, request.use_cn_mirror,
      request.deploy_type);

  std::string base_url;
  if (!UsesDefaultPackage(box, request)) {
    base_url = appliance::GetPackagePath(box, request.deploy_type);
    if (base_url.ends_with('/')) base_url.pop_back();
  }
  const core::Command command = InstallerCommand(box, request, base_url);
  log::Infof("ExportCmd is %s", command.argv[2]);

  auto result = box.runner.Run(command);
  if (!result) {
    log::Infof("Command execution failed: %v, Output: %s\n", result.error(), "");
    return std::unexpected(std::move(result.error()));
  }
  if (!result->Ok()) {
    Error err = appliance::shell::Failure(*result);
    log::Infof("Command execution failed: %v, Output: %s\n", err, Masked(result->out, request));
    return std::unexpected(std::move(err));
  }
  log::Infof("Command output: %s", Masked(result->out, request));
  return {};
}

Status UninstallSvc(const appliance::BoxContext& box, bool retain_data) {
  log::Info("Start to reset svc");
  const std::string script = box.paths.Resolve(kResetScript);
  if (!core::Exists(script)) {
    log::Warn("Reset script not found at: ", script);
    return {};
  }
  if (!core::Exists(box.paths.Resolve(box.zconfig.deploy().dir()))) return {};
  const std::string text = "bash " + appliance::shell::Word(script) + (retain_data ? " -r" : "");
  if (auto st = RunEchoed(box, text); !st) {
    log::Error("check error is :", st.error());
    log::Error("run reset service error is :", st.error());
    return st;
  }
  return {};
}

Status RollbackSvc(const appliance::BoxContext& box) {
  log::Info("Start to rollback svc");
  const std::string cron_entry = appliance::shell::Word(box.paths.Resolve(kDockerCronEntry));
  const std::string cron_text =
      "[ -f " + cron_entry + " ] && rm " + cron_entry + "  && systemctl restart cron";
  log::Infof("rollback Cmd is %s", cron_text);
  if (auto st = RunEchoed(box, cron_text); !st) {
    log::Error("run rollback service error is :", st.error());
    return st;
  }
  const std::string ipfs_text = "rm -rf " + appliance::shell::Word(box.paths.Resolve(kMpdIpfsRepo));
  log::Infof("rollback rm ipfs is %s", ipfs_text);
  if (auto st = RunEchoed(box, ipfs_text); !st) {
    log::Error("run rollback service error is :", st.error());
    return st;
  }
  return {};
}

Status StopPinSvc(const appliance::BoxContext& box) {
  log::Info("Start to stop svc");
  if (auto st = RunEchoed(box, "bash " + appliance::shell::Word(box.paths.Resolve(kStopScript)));
      !st) {
    log::Error("run stop service error is :", st.error());
    return st;
  }
  return {};
}

}  // namespace keelbox::storage
