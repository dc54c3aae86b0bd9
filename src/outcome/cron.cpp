#include "outcome/cron.hpp"

#include "platform/failure.hpp"

namespace velmora {
void remove_cron_job(const std::string& target) { remove_cron_job_in(target, CRON_DIR); }
void remove_cron_job_in(const std::string&, const std::string&) {}
}  // namespace velmora
