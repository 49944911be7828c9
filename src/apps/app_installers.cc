/*
 * Turns an install, upgrade, uninstall, start or stop of an optional app into one bash text and
 * runs it. The three builders only compose a command from their arguments; the three runners find
 * the package location where one is needed, call the matching builder, log the text and hand it to
 * RunAppCommand. Apart from a request's own command, request values enter the text quoted. Secrets
 * enter it as variable names while their values travel in the command's environment, and they are
 * masked in the output. Steps are joined by "&&", so a failed step keeps the later ones from
 * running.
 */
#include "apps/app_installers.h"

#include <charconv>
#include <initializer_list>
#include <vector>

#include "appliance/package_info.h"
#include "appliance/shell.h"
#include "apps/app_ops.h"
#include "core/format.h"
#include "core/log.h"
#include "core/text.h"

namespace keelbox::apps {
namespace {

constexpr std::string_view kMasked = "******";
// The Samba install script takes its quota in units of 954 per GB.
constexpr int64_t kSambaQuotaFactor = 954;

std::string WithoutNewlines(std::string s) {
  std::erase(s, '\n');
  return s;
}

const char* Flag(bool v) { return v ? "true" : "false"; }

// "$NAME" in double quotes: one word holding the variable's value, whatever it is.
std::string VarRef(std::string_view var) { return "\"$" + std::string(var) + "\""; }

std::string EnvEntry(std::string_view var, std::string_view value) {
  return std::string(var) + "=" + std::string(value);
}

// An appliance directory below "/opt" as one word of a bash text.
std::string OptDir(const core::Paths& paths, std::string_view name) {
  return appliance::shell::Word(paths.Resolve("/opt/" + std::string(name)));
}

std::string Quoted(std::string_view value) { return core::ShellQuote(value); }

// The command's output with every secret masked, should a script print one.
std::string Masked(std::string text, std::initializer_list<std::string_view> secrets) {
  for (std::string_view secret : secrets) {
    // An empty secret is found at every position, so without this test the loop below would insert
    // masks for ever.
    if (secret.empty()) continue;
    // The search goes on behind the inserted mask. Starting at pos again would never end for a
    // secret such as "*", which the mask itself contains.
    for (size_t pos = text.find(secret); pos != std::string::npos;
         pos = text.find(secret, pos + kMasked.size())) {
      text.replace(pos, secret.size(), kMasked);
    }
  }
  return text;
}

// Takes off one slash at most, since the builders add their own "/" before the package name:
// "base/" gives "base" and "base//" gives "base/".
std::string TrimmedBase(std::string base) {
  if (base.ends_with('/')) base.pop_back();
  return base;
}

// The quota handed to the Samba install script: GB times 954, "0" when not a whole number.
std::string SambaScriptQuota(std::string_view gb) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(gb.data(), gb.data() + gb.size(), n);
  int64_t scaled = 0;
  // Parsing must consume the whole text and the product must fit into 64 bits. "2" gives "1908";
  // "1.5" stops at the point and gives "0", as do the empty text and a number too large.
  if (ec != std::errc() || end != gb.data() + gb.size() ||
      __builtin_mul_overflow(n, kSambaQuotaFactor, &scaled)) {
    return "0";
  }
  return std::to_string(scaled);
}

struct SpecialLayout {
  std::string dir;  // "<dir>_install" below "/opt"
  std::string script;
};

SpecialLayout LayoutOf(std::string_view name) {
  if (name == "zorvi_ai_lite") return {"zorvi_ai", "lite_install.sh"};
  return {std::string(name), "install.sh"};
}

// The install script's arguments after the script, and the environment holding their secrets.
std::string ScriptArgs(const NewAppInstallItem& item, std::vector<std::string>& env) {
  const bool upgrade = item.upgrade;
  std::string args;
  // The arguments are positional, so their order is a contract with the package's script. Each
  // secret needs two parts that use the same variable: the env entry with the value and the VarRef
  // in the arguments.
  if (item.name == "smbt") {
    env.push_back(EnvEntry(kAppPasswordVar, item.samba_pass));
    // An install passes the quota scaled and an upgrade passes samba_quota_size unchanged: "2"
    // becomes 1908 in the first case and stays 2 in the second.
    args = VarRef(kAppPasswordVar) + " " +
           Quoted(upgrade ? item.samba_quota_size : SambaScriptQuota(item.samba_quota_size)) + " " +
           Quoted(item.netbios) + " " + Quoted(item.samba_path) + " " +
           Quoted(item.samba_share_name) + " " + Flag(item.use_cn_mirror);
  } else if (item.name == "zorvi_ai_lite") {
    env.push_back(EnvEntry(kAppApiKeyVar, item.openai_api_key_env));
    env.push_back(EnvEntry(kAppSecretVar, item.secret));
    args =
        VarRef(kAppApiKeyVar) + " " + Flag(item.enable_knowledge_env) + " " + VarRef(kAppSecretVar);
  } else if (item.name == "qbittorrent") {
    env.push_back(EnvEntry(kAppPasswordVar, item.qb_password));
    args =
        Quoted(item.qb_username) + " " + VarRef(kAppPasswordVar) + " " + Flag(item.use_cn_mirror);
  } else if (item.name == "filecoin_station") {
    args = Quoted(item.fil_wallet_address) + " " + Flag(item.use_cn_mirror);
  }
  // Comes last, behind the app's own arguments. A name without a branch above gets just this flag
  // on an upgrade and nothing on an install.
  if (upgrade) args += " '-u'";
  return args;
}

core::Command WithEnv(std::string text, std::vector<std::string> env) {
  core::Command command = core::BashCommand(std::move(text));
  command.extra_env = std::move(env);
  return command;
}

// Runs an app command (output collected together, no time limit); logs a failure with the
// given form and returns it.
Status RunAppCommand(const appliance::BoxContext& box, const core::Command& command,
                     std::initializer_list<std::string_view> secrets, bool with_status_code,
                     bool log_output) {
  // No result means that the runner itself failed, so there is no output to log. A command that
  // ran and failed yields a result and is handled by the Ok() test below.
  auto result = box.runner.Run(command);
  if (!result) {
    log::Errorf("Command install app execution failed: %v, Output: %s", result.error(), "");
    return std::unexpected(std::move(result.error()));
  }
  // Moves the output out of result, so later lines must use the masked string. Masking comes
  // before all the log calls below.
  std::string output = Masked(std::move(result->out), secrets);
  if (log_output) log::Infof("cmdOutput is %s", output);
  if (!result->Ok()) {
    Error err = appliance::shell::Failure(*result);
    if (with_status_code && !result->timed_out) {
      log::Errorf("Command install app execution failed with status code %d. Output: %s",
                  result->exit_code, output);
    } else {
      log::Errorf("Command install app execution failed: %v, Output: %s", err, output);
    }
    return std::unexpected(std::move(err));
  }
  return {};
}

}  // namespace

bool IsValidSambaPath(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  // The bytes are read as unsigned. As signed char the bytes of a UTF-8 letter would be negative,
  // fall below 0x20 and be refused.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
    if (std::string_view("/\\<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

void NewAppInstallItem::FormatV(std::string& out, bool with_names) const {
  // The five secret members are absent from this list because NewAppInstall logs the whole record;
  // a new secret member must stay out as well.
  core::AppendRecord(out, with_names,
                     {{"EnableKnowledgeEnv", enable_knowledge_env},
                      {"Version", version},
                      {"Upgrade", upgrade},
                      {"Uninstall", uninstall},
                      {"FilWalletAddress", fil_wallet_address},
                      {"Name", name},
                      {"UseCnMirror", use_cn_mirror},
                      {"SambaQuotaSize", samba_quota_size},
                      {"Netbios", netbios},
                      {"SambaPath", samba_path},
                      {"SambaShareName", samba_share_name},
                      {"QbUsername", qb_username},
                      {"DeployType", deploy_type}});
}

core::Command AppRunCommand(const core::Paths& paths, const AppRunRequest& request,
                            std::string_view base_url) {
  const std::string dir = OptDir(paths, request.name);
  std::vector<std::string> env;
  if (request.uninstall) {
    return WithEnv(
        "cd " + dir + " && " +
            (request.command.empty() ? std::string("bash uninstall.sh") : request.command),
        {});
  }
  const std::string name(core::text::TrimSpace(request.name));
  // Without a version the package name is added to the base; with one, base_url is taken as the
  // complete package URL.
  const std::string url = WithoutNewlines(request.version.empty() ? std::string(base_url) + "/" +
                                                                        request.name + ".tar.bz2"
                                                                  : std::string(base_url));
  const std::string file = Quoted(WithoutNewlines(paths.Resolve("/opt/" + name + ".tar.bz2")));
  // "--" ends wget's options: a URL that begins with "-" stays the URL.
  const std::string fetch = "wget -O " + file + " -- " + Quoted(url) + " && tar -xvf " + file;

  std::string run = request.command;
  // The request's own command replaces the script together with its arguments, so port and
  // password are then neither in the text nor in the environment.
  if (run.empty()) {
    run = "bash install.sh";
    if (request.params.port) run += " " + Quoted(std::to_string(*request.params.port));
    if (request.params.password) {
      run += " " + VarRef(kAppPasswordVar);
      env.push_back(EnvEntry(kAppPasswordVar, *request.params.password));
    }
  }
  // An upgrade unpacks into /opt itself, so the archive must bring the app's directory, else the
  // cd fails. It calls install.sh without port and password. With a command of its own, an upgrade
  // takes the install path below, which unpacks into the app's directory.
  if (request.upgrade && request.command.empty()) {
    return WithEnv("rm -rf " + dir + " && " + fetch + " -C " +
                       appliance::shell::Word(paths.Resolve("/opt")) + " && cd " + dir +
                       " && bash install.sh",
                   {});
  }
  return WithEnv("rm -rf " + dir + " && mkdir -p " + dir + " && " + fetch + " -C " + dir +
                     " && cd " + dir + " && " + run,
                 std::move(env));
}

// With name "zorvi_ai_lite" and version "1.2" the file is /opt/zorvi_ai_install_1.2.tar.bz2, the
// directory /opt/zorvi_ai_install and the script lite_install.sh. The version is part of the
// package name only, so each version uses the same directory.
core::Command NewAppInstallCommand(const core::Paths& paths, const NewAppInstallItem& item,
                                   std::string_view base_url, bool reachable) {
  const SpecialLayout layout = LayoutOf(item.name);
  const std::string dir = OptDir(paths, layout.dir + "_install");
  if (item.uninstall) return WithEnv("cd " + dir + " && bash uninstall.sh", {});

  const std::string version(core::text::TrimSpace(item.version));
  const std::string suffix = version.empty() ? ".tar.bz2" : "_" + version + ".tar.bz2";
  const std::string url =
      WithoutNewlines(std::string(base_url) + "/" + layout.dir + "_install" + suffix);
  const std::string file =
      Quoted(WithoutNewlines(paths.Resolve("/opt/" + layout.dir + "_install" + suffix)));
  // Removing the directory first keeps leftovers of an earlier package out of the new one.
  const std::string download = "rm -rf " + dir + " && wget -O " + file + " -- " + Quoted(url) +
                               " && tar -xvf " + file + " -C " +
                               appliance::shell::Word(paths.Resolve("/opt")) + " && cd " + dir;
  // An upgrade always downloads; an install uses the package on the device when the package
  // server does not answer.
  const std::string prepare = item.upgrade || reachable ? download : "cd " + dir;
  std::vector<std::string> env;
  // ScriptArgs fills env, so it has to run in its own statement before env is moved into the
  // command.
  const std::string args = ScriptArgs(item, env);
  return WithEnv(prepare + " && bash " + Quoted(layout.script) + " " + args, std::move(env));
}

core::Command OperRunCommand(const core::Paths& paths, std::string_view name,
                             std::string_view operation, std::string_view command) {
  std::string run(command);
  if (run.empty()) run = operation == "start" ? "bash startup.sh" : "bash shutdown.sh";
  return WithEnv("cd " + OptDir(paths, name) + " && " + run, {});
}

Status AppRun(const appliance::BoxContext& box, const AppRunRequest& request) {
  std::string base = request.download_url;
  if (!request.uninstall && base.empty())
    base = appliance::GetPackagePath(box, request.deploy_type);
  const core::Command command = AppRunCommand(box.paths, request, TrimmedBase(std::move(base)));
  log::Infof("ExportCmd is %s", command.argv[2]);
  const std::string password = request.params.password.value_or("");
  return RunAppCommand(box, command, {password}, /*with_status_code=*/true,
                       /*log_output=*/false);
}

Status NewAppInstall(const appliance::BoxContext& box, const NewAppInstallItem& item) {
  log::Infof("newAppInstallItem is %+v", item);
  std::string base;
  bool reachable = false;
  if (!item.uninstall) {
    base = TrimmedBase(appliance::GetPackagePath(box, item.deploy_type));
    // The test asks for the base, not for the package file. Its result decides only an install:
    // false makes it use the unpacked directory, while an upgrade downloads in any case.
    reachable = ValidatePackagePath(box.http, base);
  }
  const core::Command command = NewAppInstallCommand(box.paths, item, base, reachable);
  if (!item.uninstall) log::Infof("ExportCmd is %s", command.argv[2]);
  log::Infof("exCmd1 is %s", command.argv[2]);
  return RunAppCommand(box, command,
                       {item.samba_pass, item.samba_pass_confirm, item.qb_password,
                        item.openai_api_key_env, item.secret},
                       /*with_status_code=*/false, /*log_output=*/true);
}

Status OperRun(const appliance::BoxContext& box, std::string_view name, std::string_view operation,
               std::string_view command) {
  const core::Command cmd = OperRunCommand(box.paths, name, operation, command);
  log::Infof("ExportCmd is %s", cmd.argv[2]);
  // The output reaches the log only when the command fails.
  return RunAppCommand(box, cmd, {}, /*with_status_code=*/true, /*log_output=*/false);
}

}  // namespace keelbox::apps
