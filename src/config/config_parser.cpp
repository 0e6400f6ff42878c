#include "config/config_parser.hpp"

#include "config/parser/global_config_parser.hpp"
#include "config/parser/hosts_whitelist_config_parser.hpp"
#include "config/parser/korvel_config_parser.hpp"
#include "config/parser/log_config_parser.hpp"

namespace korvel::config_parser {

Config parse(const ConfigValue& top, const std::string& default_ca_certs_dir) {
    Config config;
    config.log = log_config_parser::parse(top);
    config.global_config = global_config_parser::parse(top);
    const SecretSource secrets = config.global_config.secret_source;
    config.korvel_configs = korvel_config_parser::parse(top, secrets);
    (void)default_ca_certs_dir;
    config.hosts_whitelist = hosts_whitelist_config_parser::parse(top);
    return config;
}

}  // namespace korvel::config_parser
