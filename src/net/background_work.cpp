#include "net/background_work.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <mutex>

namespace korvel {
namespace asio = boost::asio;
namespace {

/// The worker of one execution context (the event loop's io_context), made on
/// first use. Shut down before the context's own queue: the job under way
/// finishes and queues its result, which the context then drops unrun.
class WorkerService : public asio::execution_context::service {
public:
    using key_type = WorkerService;
    static inline asio::execution_context::id id;

    explicit WorkerService(asio::execution_context& context) : service(context) {}
    ~WorkerService() override { shutdown(); }

    void post(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        if (!pool_) pool_ = std::make_unique<asio::thread_pool>(1);
        asio::post(*pool_, std::move(job));
    }

    void shutdown() override {
        std::unique_ptr<asio::thread_pool> pool;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            pool = std::move(pool_);
        }
        if (pool) {
            pool->stop();
            pool->join();
        }
    }

private:
    std::mutex mutex_;
    std::unique_ptr<asio::thread_pool> pool_;
    bool stopped_ = false;
};

}  // namespace

void BackgroundWork::post_job(const asio::any_io_executor& loop, std::function<void()> job) {
    auto& context = asio::query(loop, asio::execution::context);
    asio::use_service<WorkerService>(context).post(std::move(job));
}

}  // namespace korvel
