#include "auth/user_gate.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <map>

#include <string>
#include <vector>

namespace korvel {
namespace {

class UserGateTest : public ::testing::Test {
protected:
    /// Enters the gate of `username`; the pass is kept under `name` once granted.
    void enter(const std::string& username, const std::string& name) {
        gate.enter(username, [this, name](UserGate::Pass pass) {
            order.push_back(name);
            passes[name] = std::move(pass);
        });
    }

    /// Runs what is posted so far.
    void run_posted() {
        context.restart();
        context.poll();
    }

    boost::asio::io_context context;
    UserGate gate{context.get_executor()};
    std::vector<std::string> order;
    std::map<std::string, UserGate::Pass> passes;
};

TEST_F(UserGateTest, RequestsOfOneUserPassInArrivalOrderOthersAreNotHeld) {
    enter("ann", "first");
    EXPECT_EQ(order, std::vector<std::string>{"first"});  // a free gate lets in at once
    enter("ann", "second");
    enter("ann", "third");
    enter("bob", "other user");
    EXPECT_EQ(order, (std::vector<std::string>{"first", "other user"}));
    EXPECT_EQ(gate.parked("ann"), 2u);

    passes["first"]->release();
    // the next one resumes on the loop, not inside release()
    EXPECT_EQ(order.size(), 2u);
    run_posted();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "other user", "second"}));

    passes["first"]->release();  // a second release changes nothing
    run_posted();
    EXPECT_EQ(order.size(), 3u);

    passes.erase("second");  // the last copy going releases too
    run_posted();
    EXPECT_EQ(order.back(), "third");
    passes.erase("third");
    EXPECT_FALSE(gate.is_held("ann"));
    EXPECT_TRUE(gate.is_held("bob"));
}

}  // namespace
}  // namespace korvel
