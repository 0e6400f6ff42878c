/*
 * Builds a Config from the top-level mapping by handing it to one parser per section. The order
 * matters where a result feeds later steps: the global section supplies the secret source, and the
 * auth sources must exist before the proxy servers and directory sync are parsed against them.
 */
#include "config/config_parser.hpp"

#include "config/parser/auth_sources_config_parser.hpp"
#include "config/parser/directory_sync_config_parser.hpp"
#include "config/parser/global_config_parser.hpp"
#include "config/parser/hosts_whitelist_config_parser.hpp"
#include "config/parser/korvel_config_parser.hpp"
#include "config/parser/log_config_parser.hpp"
#include "config/parser/metrics_config_parser.hpp"
#include "config/parser/proxy_servers_config_parser.hpp"

namespace korvel::config_parser {

Config parse(const ConfigValue& top, const std::string& default_ca_certs_dir, const std::filesystem::path& data_dir) {
    Config config;
    config.log = log_config_parser::parse(top);
    config.global_config = global_config_parser::parse(top);
    const SecretSource secrets = config.global_config.secret_source;
    config.korvel_configs = korvel_config_parser::parse(top, secrets);
    // Config has no field for this list; a source outlives the call only if a later result keeps
    // its shared pointer.
    const AuthSourceList auth_sources = auth_sources_config_parser::parse(top, default_ca_certs_dir, secrets, data_dir);
    config.proxy_servers = proxy_servers_config_parser::parse(top, auth_sources, secrets);
    config.directory_sync = directory_sync_config_parser::parse(top, auth_sources);
    config.hosts_whitelist = hosts_whitelist_config_parser::parse(top);
    config.metrics = metrics_config_parser::parse(top);
    return config;
}

}  // namespace korvel::config_parser
