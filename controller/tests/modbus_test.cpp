// The Modbus request queue, its reply channels and the Modbus executor.
#include <gtest/gtest.h>

#include <thread>

#include "controller/executor/modbus.hpp"
#include "peripheral_fixture.hpp"

namespace file_modbus_test {
namespace {

using namespace controller_test;
using modbus_common::ErrorKind;
using modbus_common::Modbus;
using modbus_common::Reply;
using modbus_common::Request;
namespace req = ::controller::net::modbus::req;

// Tests vary the register address so that requests can be told apart by their encoded bytes.
Request read(std::uint16_t address, std::uint16_t count) {
  return Request::encode(req::ReadHoldingRegisters{address, count}).value();
}

TEST(ModbusQueue, HoldsEightRequestsInOrderAndRefusesTheNinth) {
  auto [tx, rx] = Modbus::create();
  EXPECT_FALSE(rx.take_data());  // empty: nothing, at once
  // The receivers must stay alive until the requests are answered, since sending to a dropped
  // receiver returns false.
  std::vector<modbus_common::ReplyReceiver> replies;
  for (std::uint16_t i = 0; i < modbus_common::kQueueCapacity; ++i) {
    // The device address is one more than the register address: the first request goes to device 1
    // for register 0, the eighth to device 8 for register 7. A mix-up of the two or of the order
    // would show below.
    auto r = tx.send(static_cast<std::uint8_t>(i + 1), read(i, 1), 100, 1);
    ASSERT_TRUE(r) << i;
    replies.push_back(std::move(*r));
  }
  auto ninth = tx.send(9, read(9, 1), 100, 1);
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error(), ErrorKind::Full);
  for (std::uint16_t i = 0; i < modbus_common::kQueueCapacity; ++i) {
    auto d = rx.take_data();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->address, i + 1);
    EXPECT_EQ(bytes(d->request), bytes(read(i, 1)));
    EXPECT_EQ(d->timeout, 100u);
    EXPECT_EQ(d->retry, 1u);
    EXPECT_TRUE(d->rsp_ch.send(registers_answer({i})));
    auto reply = replies[i].try_recv();
    // There are two levels to check: the outer one says whether an answer has arrived, the inner
    // one whether it is a response or an error.
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ(std::get<::controller::net::modbus::rsp::ReadHoldingRegisters>((*reply)->decode().value()).registers[0],
              i);
  }
  EXPECT_FALSE(rx.take_data());
}

TEST(ModbusQueue, ARefusedRequestClosesItsChannelAndAGoneTunnelRefusesAll) {
  auto [tx, rx] = Modbus::create();
  // Requests that want no answer take up queue places like the others.
  for (std::size_t i = 0; i < modbus_common::kQueueCapacity; ++i) ASSERT_TRUE(tx.send_unanswered(1, read(0, 1), 0, 0));
  auto [rsp_tx, rsp_rx] = modbus_common::reply_channel();
  EXPECT_EQ(tx.send_raw({1, read(0, 1), std::move(rsp_tx), 0, 0}).error(), ErrorKind::Full);
  // The refused request is destroyed together with the sender inside it, so its requester sees a
  // closed channel instead of waiting for an answer that can't come.
  EXPECT_TRUE(rsp_rx.closed());
  EXPECT_FALSE(rsp_rx.try_recv().has_value());
  { auto gone = std::move(rx); }
  auto [tx2, rx2] = Modbus::create();
  { auto gone = std::move(rx2); }
  // The queue is empty here, but a missing tunnel is reported with the same Full error as a full
  // queue.
  EXPECT_EQ(tx2.send(1, read(0, 1), 0, 0).error(), ErrorKind::Full);
}

TEST(ModbusReply, ExactlyOneAnswerAndClosedChannels) {
  auto [tx, rx] = modbus_common::reply_channel();
  EXPECT_TRUE(tx.is_open());
  EXPECT_FALSE(rx.ready());
  // An error counts as the one answer too, so the response sent after it is turned down and the
  // timeout is what arrives.
  EXPECT_TRUE(tx.send(std::unexpected(ErrorKind::Timeout)));
  EXPECT_FALSE(tx.send(registers_answer({1})));  // one answer only
  auto r = rx.try_recv();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), ErrorKind::Timeout);
  EXPECT_FALSE(rx.try_recv().has_value());  // taken

  // A requester that gave up: the answer is discarded.
  auto [tx2, rx2] = modbus_common::reply_channel();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.is_open());
  EXPECT_FALSE(tx2.send(registers_answer({1})));

  // A request dropped unanswered: the requester sees the channel closed; a waiting thread wakes.
  auto [tx3, rx3] = modbus_common::reply_channel();
  // The lambda owns the only sender, and it is mutable because moving out of a captured value
  // changes it. The sender dies after about 20 ms, which must wake recv() below; otherwise the
  // test would hang.
  std::thread dropper([s = std::move(tx3)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto gone = std::move(s);
  });
  EXPECT_FALSE(rx3.recv().has_value());
  EXPECT_TRUE(rx3.closed());
  // A std::thread that is still joinable when destroyed ends the program, so the join has to come
  // before the scope closes.
  dropper.join();

  // A sender of no channel.
  modbus_common::ReplySender none;
  EXPECT_FALSE(none.is_open());
  EXPECT_FALSE(none.send(registers_answer({1})));
}

TEST(ModbusReply, AReArmedSlotDiscardsTheLateAnswerOfTheRequestBefore) {
  modbus_common::ReplySlot slot;
  // Arming the slot again ends the first channel: its receiver is ready and closed, so a requester
  // polling it stops waiting, and its sender can no longer deliver.
  auto [old_tx, old_rx] = slot.arm();
  auto [tx, rx] = slot.arm();
  EXPECT_TRUE(old_rx.ready());
  EXPECT_TRUE(old_rx.closed());
  EXPECT_FALSE(old_tx.is_open());
  EXPECT_FALSE(old_tx.send(registers_answer({7})));
  { auto gone = std::move(old_tx); }  // does not close the new request's channel
  EXPECT_FALSE(rx.ready());
  EXPECT_TRUE(tx.send(registers_answer({8})));
  auto r = rx.try_recv();
  ASSERT_TRUE(r && *r);
  // The bytes are function code 3, a byte count of 2 and the register value 0x0008, high byte
  // first. The value 7 sent for the earlier request has not leaked through.
  EXPECT_EQ(bytes(modbus_common::Request{(*r)->pdu}), (std::vector<std::uint8_t>{0x03, 0x02, 0x00, 0x08}));
}

TEST(ModbusReply, CycleRequestersNeitherAllocateNorFreeNorWait) {
  auto [tx, rx] = Modbus::create();
  modbus_common::ReplySlot slot;
  // The request and the answer are built once, before the guards start, so that only the queue and
  // the reply slot are measured.
  const Request request = read(5, 2);
  const auto answer = registers_answer({1, 2});
  std::optional<modbus_common::ReplyReceiver> query;
  // Warm-up: the queue's slots have held a request once.
  for (int i = 0; i < 10; ++i) {
    // Passing the slot reuses its channel for every request. Ten rounds are more than the queue's
    // eight places.
    query.emplace(tx.send(slot, 1, request, 110, 2).value());
    (void)rx.take_data()->rsp_ch.send(answer);
    query.reset();
  }
  // Both guards count from this point, after the warm-up.
  test_support::NoAllocScope alloc;
  test_support::NoWaitScope wait;
  for (int i = 0; i < 100; ++i) {
    query.emplace(tx.send(slot, 1, request, 110, 2).value());
    auto d = rx.take_data();
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->rsp_ch.send(answer));
    EXPECT_TRUE(query->try_recv().has_value());
    // The receiver is let go before the slot is armed for the next round.
    query.reset();
    EXPECT_TRUE(tx.send_unanswered(1, request, 110, 2));
    (void)rx.take_data();
  }
  EXPECT_TRUE(alloc.clean()) << alloc.allocations() << " " << alloc.frees();
  EXPECT_EQ(wait.waits(), 0u);
}

TEST(ModbusReply, ReplyWindowPerTransmission) {
  // Zero gives the full 600 ms. Other values are kept between 100 and 600: 20 is raised to 100,
  // 110 stays as it is and 5000 is cut to 600.
  EXPECT_EQ(modbus_common::reply_window_ms(0), 600u);
  EXPECT_EQ(modbus_common::reply_window_ms(20), 100u);
  EXPECT_EQ(modbus_common::reply_window_ms(110), 110u);
  EXPECT_EQ(modbus_common::reply_window_ms(5000), 600u);
}

class ModbusExecutorTest : public PeripheralTest {
 protected:
  // The executor is passed as a plain function, with no object to keep between commands, unlike
  // the LED executor and its style table.
  cmd::state::CmdStateReceiver send(modbus_common::RequestData data) {
    return run(cmd::ModbusCmd{cmd::modbus::Send{std::move(data)}}, &executor::modbus::ModbusExecutor::exec);
  }
};

TEST_F(ModbusExecutorTest, QueuedRequestSucceedsBeforeItsReplyAndTheNinthOverflows) {
  auto [tx, rx] = modbus_common::reply_channel();
  auto state = send({3, read(0, 2), std::move(tx), 100, 1});
  EXPECT_EQ(state.cur_state(), CmdState::running());
  // Success means only that the request was queued; no one has taken it from the queue yet.
  check_at(1021);
  EXPECT_EQ(state.cur_state(), CmdState::success());
  EXPECT_FALSE(rx.ready());  // the reply travels later, on its own channel
  // Seven more requests fill the eight places. Their receivers go out of scope on each pass, but
  // the requests stay queued and still count.
  for (int i = 1; i < 8; ++i) {
    auto [t, r] = modbus_common::reply_channel();
    EXPECT_EQ(send({3, read(0, 2), std::move(t), 100, 1}).cur_state(), CmdState::running());
  }
  auto [t9, r9] = modbus_common::reply_channel();
  // The queue's Full error reaches the caller of the command as MemoryOverflow, and the reply
  // channel closes as well.
  EXPECT_EQ(send({3, read(0, 2), std::move(t9), 100, 1}).cur_state(),
            CmdState::faild(CmdError::Kind::MemoryOverflow));
  EXPECT_TRUE(r9.closed());
  // The tunnel answers the first request on its own channel.
  auto first = take();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->rsp_ch.send(registers_answer({4, 5})));
  EXPECT_TRUE(rx.try_recv().has_value());
}

TEST_F(ModbusExecutorTest, RequestsLeaveInQueueOrderWhoeverQueuedThem) {
  auto [tx, rx] = modbus_common::reply_channel();
  // The three requests enter by different ways: directly with no answer wanted, through the
  // executor, and directly with a reply slot. Their device addresses 1, 2 and 3 record the order
  // of entry.
  ASSERT_TRUE(ctx_->modbus.tx.send_unanswered(1, read(1, 1), 0, 0));
  send({2, read(2, 1), std::move(tx), 0, 0});
  modbus_common::ReplySlot slot;
  ASSERT_TRUE(ctx_->modbus.tx.send(slot, 3, read(3, 1), 0, 0));
  for (std::uint8_t a = 1; a <= 3; ++a) {
    auto d = take();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->address, a);
  }
}

}  // namespace
}  // namespace file_modbus_test
