// Kinematics services of the controller: reference frames, forward and inverse kinematics of API poses, the
// cached targets, pose deltas.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <random>

#include "controller/cmd/messages.hpp"
#include "controller/common/kinematics.hpp"
#include "orvik/db.pb.h"
#include "proto/debug.hpp"
#include "proto/motion_conv.hpp"
#include "proto/pose_math.hpp"
#include "proto/rotation.hpp"
#include "rig.hpp"

namespace file_kinematics_test {
namespace {

using namespace controller_test;
namespace kin = ::controller::common::kinematics;
using ::controller::status::CartesianPose;
using orvik::posture::Pose;
namespace fk = orvik::posture::cartesian_frame;

constexpr double kPi = std::numbers::pi;
using Mat = std::array<std::array<double, 3>, 3>;
using Vec = std::array<double, 3>;

/// R = Rz(alpha) Ry(beta) Rx(gamma).
Mat rot(double alpha, double beta, double gamma) {
  // The angles come in the order z, y, x. For example rot(kPi / 2, 0, 0) takes (1, 0, 0) to (0, 1,
  // 0).
  const double ca = std::cos(alpha), sa = std::sin(alpha), cb = std::cos(beta), sb = std::sin(beta);
  const double cg = std::cos(gamma), sg = std::sin(gamma);
  return {{{ca * cb, ca * sb * sg - sa * cg, ca * sb * cg + sa * sg},
           {sa * cb, sa * sb * sg + ca * cg, sa * sb * cg - ca * sg},
           {-sb, cb * sg, cb * cg}}};
}
Mat mul(const Mat& a, const Mat& b) {
  // Starts at zero because the loops add into it. In the product, b acts on a vector first and a
  // second.
  Mat r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[i][j] += a[i][k] * b[k][j];
  return r;
}
Mat transpose(const Mat& a) {
  // For a rotation this is also the inverse, which is how the pose delta test undoes the TCP's
  // turn.
  Mat r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = a[j][i];
  return r;
}
Vec apply(const Mat& m, const Vec& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}
const Mat kIdentity = rot(0, 0, 0);

Mat matrix_of(const orvik::posture::CartesianPose& p) {
  // Rotations are compared as matrices because Euler triples are not unique: at beta = 90°, as in
  // the flange frame of these tests, many pairs of alpha and gamma give the same rotation.
  const auto e = proto::pose::into_euler(p.rotation());
  return rot(e.z(), e.y(), e.x());
}
void expect_pose(const orvik::posture::CartesianPose& p, const Vec& pos, const Mat& r, const std::string& what) {
  // A failed ASSERT leaves this helper only; the calling test goes on with its next statement.
  ASSERT_TRUE(p.has_position()) << what;
  EXPECT_NEAR(p.position().x(), pos[0], 1e-9) << what;
  EXPECT_NEAR(p.position().y(), pos[1], 1e-9) << what;
  EXPECT_NEAR(p.position().z(), pos[2], 1e-9) << what;
  const Mat m = matrix_of(p);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(m[i][j], r[i][j], 1e-9) << what << " r" << i << j;
}

CartesianPose plain(Vec pos, double alpha, double beta, double gamma) {
  // Both presence flags are set, so a zero angle here means the identity rotation and not a
  // missing one.
  return CartesianPose{true, {pos[0], pos[1], pos[2]}, true, {alpha, beta, gamma}};
}

orvik::posture::CartesianPose cart(Vec pos, std::optional<Vec> euler_zyx = std::nullopt) {
  orvik::posture::CartesianPose c;
  c.mutable_position()->set_x(pos[0]);
  c.mutable_position()->set_y(pos[1]);
  c.mutable_position()->set_z(pos[2]);
  // Without a triple the rotation stays unset, which is a different input from a rotation of zero
  // angles. The triple is ordered z, y, x, unlike the position's x, y, z.
  if (euler_zyx) {
    auto* e = c.mutable_rotation()->mutable_euler_zyx();
    e->set_z((*euler_zyx)[0]);
    e->set_y((*euler_zyx)[1]);
    e->set_x((*euler_zyx)[2]);
  }
  return c;
}

Pose cartesian(const orvik::posture::CartesianPose& c, std::optional<orvik::posture::CartesianFrame> frame) {
  Pose p;
  p.set_kind(orvik::posture::Pose_Kind_CARTESIAN);
  *p.mutable_cart() = c;
  // An unset frame is kept apart from a BASE/BASE frame, since the services are tested with both.
  if (frame) *p.mutable_cart_frame() = *frame;
  return p;
}

orvik::posture::CartesianFrame frame(int position_kind, int rotation_kind) {
  orvik::posture::CartesianFrame f;
  // The kinds come in as int so that a test can also pass numbers the enum has no name for, such
  // as 7 and 42.
  f.set_position_kind(static_cast<orvik::posture::CartesianFrame_Kind>(position_kind));
  f.set_rotation_kind(static_cast<orvik::posture::CartesianFrame_Kind>(rotation_kind));
  return f;
}

// The services take and give plain poses; these tests build and read the messages clients send and get, so each
// call converts on the way in and out, as the robot handle does.
namespace cp = ::controller::cmd::pose;
using Context = ::controller::common::context::Context;
using CartResult = std::expected<orvik::posture::CartesianPose, CmdError>;

cp::Pose plain_pose(const Pose& p) { return ::controller::cmd::from_message(p); }
// The second overload hands a plain pose through by reference, so the templates below take
// messages and plain poses alike.
const cp::Pose& plain_pose(const cp::Pose& p) { return p; }
CartResult as_message(const std::expected<cp::CartesianPose, CmdError>& r) {
  // Errors pass through unchanged, which lets the tests compare the service's own error kind and
  // text.
  if (!r) return std::unexpected(r.error());
  return ::controller::cmd::to_message(*r);
}
template <class P>
CartResult forward(Context& ctx, const P& p) {
  return as_message(kin::kinematics_forward(ctx, plain_pose(p)));
}
template <class P>
CartResult forward_index(Context& ctx, const P& p, std::int32_t index) {
  return as_message(kin::kinematics_forward_index(ctx, plain_pose(p), index));
}
template <class P>
std::expected<std::vector<double>, CmdError> inverse(Context& ctx, const P& p,
                                                     std::optional<std::span<const double>> seed) {
  return kin::kinematics_inverse(ctx, plain_pose(p), seed);
}
// Joints and Cartesian pose carry separate results because one can fail while the other succeeds,
// as with a target out of reach.
struct Cached {
  std::expected<std::vector<double>, CmdError> joints;
  CartResult cart;
};
template <class P>
Cached cached_pose(Context& ctx, const P& p) {
  auto r = kin::calc_cached_pose(ctx, plain_pose(p));
  return Cached{std::move(r.joints), as_message(r.cart)};
}
CartResult delta(Context& ctx, const Pose& p, bool compose) {
  return as_message(kin::pose_delta(ctx, plain_pose(p), compose));
}

class KinematicsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& st = rig_.st();
    // The four robot poses differ in position and in rotation, so a service that takes a part from
    // the wrong one gives a visibly different result. They are written straight into the status
    // record; no move is run.
    st.tcp_pose = plain(kTcp, kPi / 2, 0, 0);
    st.flange_pose = plain(kFlange, 0, kPi / 2, 0);
    st.last_tcp_pose = plain(kLastTcp, 0, 0, kPi / 2);
    st.last_flange_pose = plain(kLastFlange, kPi / 4, 0, 0);
  }
  std::vector<double> fk_joints(const std::vector<double>& q) {
    // Asks the kinematic model directly, without the services under test. The result lists the
    // position first and then the angles, while vqz_transform is initialised with the angles
    // first, hence t[3] to t[5] before t[0] to t[2] in its users.
    auto t = rig_.ctx().kdl.mc().fk_pose(q);
    EXPECT_TRUE(t);
    return {t->pose.x, t->pose.y, t->pose.z, t->rotation.alpha, t->rotation.beta, t->rotation.gamma};
  }

  static constexpr Vec kTcp{0.1, 0.2, 0.3};
  static constexpr Vec kFlange{1.0, 2.0, 3.0};
  static constexpr Vec kLastTcp{-0.1, -0.2, -0.3};
  static constexpr Vec kLastFlange{0.5, 0.0, 0.5};
  Rig rig_;
};

TEST_F(KinematicsTest, ReferenceFramesTakeTheirPartsIndependently) {
  const Vec p{0.1, 0.2, 0.3};
  const Mat tcp = rot(kPi / 2, 0, 0), flange = rot(0, kPi / 2, 0), last_tcp = rot(0, 0, kPi / 2),
            last_flange = rot(kPi / 4, 0, 0), custom = rot(0.3, 0.2, 0.1);
  const Vec custom_pos{7, 8, 9};
  // Each row names the two kinds and the frame origin and rotation expected from them; the mixed
  // rows show that one kind does not decide the other part.
  const struct {
    int position_kind;
    int rotation_kind;
    Vec f_pos;
    Mat f_rot;
  } cases[] = {
      {fk::BASE, fk::BASE, {0, 0, 0}, kIdentity},
      {fk::TCP, fk::BASE, kTcp, kIdentity},
      {fk::BASE, fk::TCP, {0, 0, 0}, tcp},
      {fk::FLANGE, fk::FLANGE, kFlange, flange},
      {fk::LAST_FLANGE, fk::LAST_TCP, kLastFlange, last_tcp},
      {fk::LAST_TCP, fk::LAST_FLANGE, kLastTcp, last_flange},
      {fk::CUSTOM, fk::CUSTOM, custom_pos, custom},
      {fk::CUSTOM, fk::TCP, custom_pos, tcp},
      {7, 42, {0, 0, 0}, kIdentity},  // kinds without a name: no part
  };
  for (const auto& c : cases) {
    // Every row gets the custom position and rotation, so the rows of other kinds also prove that
    // these parts are ignored there.
    auto f = frame(c.position_kind, c.rotation_kind);
    *f.mutable_position() = cart(custom_pos).position();
    *f.mutable_rotation() = cart({0, 0, 0}, Vec{0.3, 0.2, 0.1}).rotation();
    const std::string what = std::to_string(c.position_kind) + "/" + std::to_string(c.rotation_kind);
    // The expected position is the frame's origin plus the rotated offset. For FLANGE/FLANGE,
    // (0.1, 0.2, 0.3) turns into (0.3, 0.2, -0.1), and with the origin (1, 2, 3) the result is
    // (1.3, 2.2, 2.9).
    const Vec moved = apply(c.f_rot, p);
    // The frame's rotation stands on the left: the pose's own turn of 0.2 about x happens in the
    // frame's axes.
    const Mat r = mul(c.f_rot, rot(0.0, 0.0, 0.2));
    auto out = forward(rig_.ctx(), cartesian(cart(p, Vec{0, 0, 0.2}), f));
    ASSERT_TRUE(out) << what;
    expect_pose(*out, {c.f_pos[0] + moved[0], c.f_pos[1] + moved[1], c.f_pos[2] + moved[2]}, r, what);
  }
  // No frame: the pose as given; a CUSTOM frame without its own parts: none; an UNKNOWN kind is Cartesian.
  auto plain_pose = forward(rig_.ctx(), cartesian(cart(p), std::nullopt));
  ASSERT_TRUE(plain_pose);
  expect_pose(*plain_pose, p, kIdentity, "no frame");
  auto empty_custom = forward(rig_.ctx(), cartesian(cart(p), frame(fk::CUSTOM, fk::CUSTOM)));
  ASSERT_TRUE(empty_custom);
  expect_pose(*empty_custom, p, kIdentity, "custom without parts");
  // The frame must still count for this kind: the TCP's position is added to p, giving (0.2, 0.4,
  // 0.6).
  Pose unknown = cartesian(cart(p), frame(fk::TCP, fk::BASE));
  unknown.set_kind(orvik::posture::Pose_Kind_UNKNOWN);
  auto u = forward(rig_.ctx(), unknown);
  ASSERT_TRUE(u);
  expect_pose(*u, {kTcp[0] + p[0], kTcp[1] + p[1], kTcp[2] + p[2]}, kIdentity, "unknown kind");
}

// A joint pose of another length than the model's is refused by every service, never padded or cut: a short
// list would otherwise stand for a pose with the missing joints at 0 rad.
TEST_F(KinematicsTest, JointPosesOfAnotherLengthAreRefused) {
  auto& ctx = rig_.ctx();
  const CmdError invalid(CmdError::Kind::InvalidData);
  const std::vector<double> six{0.3, -0.2, 0.1, 0.4, 0.5, 0.6};
  // Lengths 0, 1, 5 and 7: empty, far too short, and one off the model's six on either side.
  const std::vector<std::vector<double>> wrong{{}, {0.3}, {0.3, -0.2, 0.1, 0.4, 0.5}, {1, 2, 3, 4, 5, 6, 7}};
  // A copy, taken before the refused calls, since the cache itself is what they might change.
  const std::vector<double> cached_before(rig_.st().joint_cached_pos.begin(), rig_.st().joint_cached_pos.end());
  for (const auto& q : wrong) {
    SCOPED_TRACE(q.size());
    EXPECT_EQ(forward(ctx, Rig::joint_pose(q)).error(), invalid);
    EXPECT_EQ(inverse(ctx, Rig::joint_pose(q), std::nullopt).error(), invalid);
    EXPECT_EQ(forward_index(ctx, Rig::joint_pose(q), 5).error(), invalid);
    EXPECT_EQ(kin::manipulation_measure(ctx, q).error(), invalid);
    EXPECT_EQ(kin::cached_joint_target(ctx, Rig::joint_pose(q)).error(), invalid);
    EXPECT_FALSE(kin::fits_model(ctx, Rig::joint_pose(q)));
  }
  // Nothing refused was cached as the next move's start.
  EXPECT_EQ(std::vector<double>(rig_.st().joint_cached_pos.begin(), rig_.st().joint_cached_pos.end()), cached_before);

  EXPECT_TRUE(forward(ctx, Rig::joint_pose(six)));
  // A joint pose needs no solving: the inverse hands back the same six values, so exact equality
  // holds.
  EXPECT_EQ(inverse(ctx, Rig::joint_pose(six), std::nullopt).value(), six);
  EXPECT_TRUE(kin::manipulation_measure(ctx, six));
  const auto target = kin::cached_joint_target(ctx, Rig::joint_pose(six));
  ASSERT_TRUE(target);
  EXPECT_EQ(std::vector<double>(target->begin(), target->end()), six);
}

// A rotation given only as a quaternion or only as a matrix (even one that is not a rotation) is used in that
// form: the results are bit for bit those of the pose mathematics on the client's message.
TEST_F(KinematicsTest, RotationFormsAreUsedAsGiven) {
  auto& ctx = rig_.ctx();
  const std::vector<double> q{0.3, -0.4, 0.8, 0.2, 0.5, 0.1};
  // The service starts its solver from this cache, and the direct ik_pose call below is given the
  // same q. Equal starting points are needed for results that match exactly.
  rig_.st().joint_cached_pos.assign(std::span<const double>(q));
  const auto t = fk_joints(q);
  const auto exact = proto::motion::from_vqz_transform(vqz_transform{{t[3], t[4], t[5]}, {t[0], t[1], t[2]}});

  // Only the position and one rotation form are copied over, so the service cannot fall back on
  // the Euler angles.
  orvik::posture::CartesianPose by_quaternion;
  *by_quaternion.mutable_position() = exact.position();
  *by_quaternion.mutable_rotation()->mutable_quaternion() = exact.rotation().quaternion();
  orvik::posture::CartesianPose by_matrix;
  *by_matrix.mutable_position() = exact.position();
  auto* m = by_matrix.mutable_rotation()->mutable_matrix();
  *m = exact.rotation().matrix();
  m->set_m11(m->m11() * 1.001);  // slightly off a rotation
  // A CUSTOM frame turned by a matrix only, and a robot-pose frame.
  auto custom = frame(fk::CUSTOM, fk::CUSTOM);
  // Only z is set; x and y stay 0. The custom origin thus moves the target by 1 cm, little enough
  // that the solver still reaches it from q.
  custom.mutable_position()->set_z(-0.01);
  orvik::posture::EulerZyx turn;
  turn.set_z(0.01);
  *custom.mutable_rotation()->mutable_matrix() = proto::pose::to_rotation(turn).matrix();
  // The same parts as the CUSTOM frame, but as a pose, so that the frame can be applied with the
  // message product.
  orvik::posture::CartesianPose custom_f;
  *custom_f.mutable_position() = custom.position();
  *custom_f.mutable_rotation() = custom.rotation();

  for (const auto& c : {by_quaternion, by_matrix}) {
    for (const bool in_frame : {false, true}) {
      const Pose target = cartesian(c, in_frame ? std::optional(custom) : std::nullopt);
      // Without a frame the expected value is still a product, with an empty pose on the left, and
      // not simply c: the service's result has to match that calculation bit for bit.
      const orvik::posture::CartesianPose expected = in_frame ? custom_f * c : orvik::posture::CartesianPose{} * c;
      const std::string what = orvik_proto::debug::to_string(target);
      const auto fk = forward(ctx, target);
      ASSERT_TRUE(fk) << what;
      // Comparing the serialised form covers every field and the presence of each rotation form; a
      // tolerance would hide a detour through another form.
      EXPECT_EQ(fk->SerializeAsString(), expected.SerializeAsString()) << what;
      // Must run before cached_pose, which replaces the cached joints this solve starts from.
      const auto ik = inverse(ctx, target, std::nullopt);
      const auto solved = ctx.kdl.mc().ik_pose(proto::motion::to_vqz_transform(expected), q);
      ASSERT_TRUE(ik && solved) << what;
      EXPECT_EQ(*ik, *solved) << what;
      // The move's target: the same joints and pose, and the caches from them.
      const auto r = cached_pose(ctx, target);
      ASSERT_TRUE(r.joints && r.cart) << what;
      EXPECT_EQ(*r.joints, *solved) << what;
      EXPECT_EQ(r.cart->SerializeAsString(), expected.SerializeAsString()) << what;
      EXPECT_EQ(rig_.st().last_tcp_pose,
                ::controller::status::CartesianPose::from_transform(proto::motion::to_vqz_transform(expected)))
          << what;
      EXPECT_EQ(kin::to_transform(::controller::cmd::from_message(expected)).rotation.alpha,
                proto::motion::to_vqz_transform(expected).rotation.alpha);
      // cached_pose has moved the cache to its solution. Without this reset the next pass would
      // start the service from there while the direct call still starts from q.
      rig_.st().joint_cached_pos.assign(std::span<const double>(q));
    }
  }
}

// The services compute on plain poses, the front ends on messages (proto/pose_math.hpp): over random poses, with
// every mix of rotation forms, matrices that are no rotation and values that are not finite, both give the same
// bits.
TEST_F(KinematicsTest, AgreesWithThePoseMathematicsOfMessagesBitForBit) {
  auto& ctx = rig_.ctx();
  // The fixed seed makes the draws repeat from run to run, and the braces around the num() calls
  // fix their order from left to right.
  std::mt19937 rng{20261214};
  auto num = [&] {
    // 31 equally likely outcomes, four of them special, so about 13% of the numbers are awkward.
    // The square of 1e300 overflows to infinity, which tests norms and products.
    switch (std::uniform_int_distribution<int>(0, 30)(rng)) {
      case 0: return -0.0;
      case 1: return std::numeric_limits<double>::quiet_NaN();
      case 2: return std::numeric_limits<double>::infinity();
      case 3: return 1e300;
      default: return std::uniform_real_distribution<double>(-3.2, 3.2)(rng);
    }
  };
  auto coin = [&] { return std::uniform_int_distribution<int>(0, 1)(rng) == 1; };
  auto rotation = [&] {
    // Three independent coins give all eight mixes of forms, from none to all three together, so
    // the order in which the forms are preferred is tested too.
    cp::Rotation r;
    if (coin()) r.euler_zyx = cp::EulerZyx{num(), num(), num()};
    if (coin()) r.quaternion = cp::Quaternion{num(), num(), num(), num()};
    if (coin()) {
      const auto m = proto::rotation::matrix_of_euler({num(), num(), num()});
      const double off = coin() ? 1.0 : 1.01;  // slightly off a rotation
      // Only the first element is scaled, which breaks the matrix as a rotation and not merely its
      // scale.
      r.matrix = cp::RotationMatrix{m[0] * off, m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]};
    }
    return r;
  };
  auto cartesian_pose = [&] {
    cp::CartesianPose c;
    if (coin()) c.position = cp::Position{num(), num(), num()};
    if (coin()) c.rotation = rotation();
    return c;
  };
  for (int n = 0; n < 2000; ++n) {
    cp::Pose p;
    p.kind = cp::pose_kind::CARTESIAN;
    p.cart = cartesian_pose();
    // Drawn in every round, also when the coin then leaves the frame out. Its position and
    // rotation may each be missing.
    const cp::CartesianPose custom = cartesian_pose();
    if (coin()) p.cart_frame = cp::CartesianFrame{fk::CUSTOM, custom.position, fk::CUSTOM, custom.rotation};
    const auto msg = ::controller::cmd::to_message(p);
    const std::string what = orvik_proto::debug::to_string(msg);
    const auto frame = p.cart_frame ? ::controller::cmd::to_message(custom) : orvik::posture::CartesianPose{};
    const auto expected = frame * msg.cart();
    const auto fk = forward(ctx, p);
    // Forward kinematics of a Cartesian pose has to succeed for NaN and infinity as well; it is
    // the inverse that refuses such targets.
    ASSERT_TRUE(fk) << what;
    ASSERT_EQ(fk->SerializeAsString(), expected.SerializeAsString()) << what;
    const vqz_transform got = kin::to_transform(*p.cart);
    const vqz_transform want = proto::motion::to_vqz_transform(msg.cart());
    // Compares bytes because == would call two equal NaNs different and would take -0.0 for 0.0.
    ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << what;
  }
}

TEST_F(KinematicsTest, InverseStartsFromTheCacheUnlessASeedFits) {
  auto& ctx = rig_.ctx();
  const std::vector<double> q{0.3, -0.4, 0.8, 0.2, 0.5, 0.1};
  const auto t = fk_joints(q);
  const Pose target = cartesian(cart({t[0], t[1], t[2]}, Vec{t[3], t[4], t[5]}), std::nullopt);
  const vqz_transform tf{{t[3], t[4], t[5]}, {t[0], t[1], t[2]}};
  // The solver is started from the cache unless the seed has one value per joint.
  const std::vector<double> other{0.3, 0.4, -0.8, 0.2, -0.5, 0.1};  // another branch
  rig_.st().joint_cached_pos.assign(std::span<const double>(q));
  const auto from_cache = ctx.kdl.mc().ik_pose(tf, q);
  const auto from_other = ctx.kdl.mc().ik_pose(tf, other);
  ASSERT_TRUE(from_cache && from_other);
  // Without two different solutions the checks below could not tell which starting point was used.
  ASSERT_NE(*from_cache, *from_other);
  // Three values for a six-joint arm: such a seed is passed over in favour of the cache, not
  // reported as an error.
  const std::vector<double> wrong{3.0, 3.0, 3.0};
  EXPECT_EQ(inverse(ctx, target, std::nullopt).value(), *from_cache);
  EXPECT_EQ(inverse(ctx, target, std::span<const double>(wrong)).value(), *from_cache);
  EXPECT_EQ(inverse(ctx, target, std::span<const double>(other)).value(), *from_other);
  // Same target, no seed, but another cache: the result follows the cache.
  rig_.st().joint_cached_pos.assign(std::span<const double>(other));
  EXPECT_EQ(inverse(ctx, target, std::nullopt).value(), *from_other);
  // Out of reach, so the solver fails. The pose has no rotation at all and still gets the solver's
  // error, not the InvalidData that an unusable rotation gets.
  auto far = inverse(ctx, cartesian(cart({5, 0, 0}), std::nullopt), std::nullopt);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().kind, CmdError::Kind::KdlErr);
  EXPECT_STREQ(far.error().kdl_text, "kinematics_inverse");
}

// A target whose rotation is not finite (in any form, or through its frame) or is the zero matrix has no rotation:
// the inverse refuses it and check_motion_target tells it apart, instead of solving for the identity rotation.
TEST_F(KinematicsTest, TargetsWithoutARotationAreRefusedNotTakenForTheIdentity) {
  auto& ctx = rig_.ctx();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const auto t = fk_joints({0.3, -0.4, 0.8, 0.2, 0.5, 0.1});
  const Pose good = cartesian(cart({t[0], t[1], t[2]}, Vec{t[3], t[4], t[5]}), std::nullopt);
  // The unspoiled target is accepted by both services, so each refusal below comes from the one
  // change its case makes.
  ASSERT_TRUE(inverse(ctx, good, std::nullopt));
  EXPECT_TRUE(kin::check_motion_target(ctx, plain_pose(good)));
  struct Case {
    const char* name;
    std::function<void(Pose&)> spoil;
  };
  const Case cases[] = {
      {"Euler angle NaN", [&](Pose& p) { p.mutable_cart()->mutable_rotation()->mutable_euler_zyx()->set_y(nan); }},
      {"quaternion w NaN",
       [&](Pose& p) {
         auto* r = p.mutable_cart()->mutable_rotation();
         // The Euler angles go first, which leaves the quaternion as the one form given.
         r->clear_euler_zyx();
         r->mutable_quaternion()->set_w(nan);
       }},
      {"quaternion of zero length",
       [&](Pose& p) {
         auto* r = p.mutable_cart()->mutable_rotation();
         r->clear_euler_zyx();
         // The call alone creates the quaternion: present in the message, with all four components
         // 0.
         r->mutable_quaternion();
       }},
      {"matrix element infinite",
       [&](Pose& p) {
         // The valid Euler angles stay in the message, so they must not stand in for the broken
         // matrix.
         auto* m = p.mutable_cart()->mutable_rotation()->mutable_matrix();
         m->set_m11(inf);
         m->set_m22(1);
         m->set_m33(1);
       }},
      {"zero matrix", [&](Pose& p) { p.mutable_cart()->mutable_rotation()->mutable_matrix(); }},
      {"position infinite", [&](Pose& p) { p.mutable_cart()->mutable_position()->set_z(-inf); }},
      {"custom frame rotation NaN",
       [&](Pose& p) {
         // The target itself is intact here; the NaN reaches its rotation through the frame.
         auto f = frame(fk::BASE, fk::CUSTOM);
         f.mutable_rotation()->mutable_euler_zyx()->set_x(nan);
         *p.mutable_cart_frame() = f;
       }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that the changes do not add up.
    Pose p = good;
    c.spoil(p);
    const auto r = inverse(ctx, p, std::nullopt);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), CmdError(CmdError::Kind::InvalidData)) << c.name;
    // The check before a move has to agree with the inverse on each case, including the one that
    // spoils only the position.
    EXPECT_FALSE(kin::check_motion_target(ctx, plain_pose(p))) << c.name;
  }
}

TEST_F(KinematicsTest, CachedPoseUpdatesEachCacheWhoseResultSucceeded) {
  auto& ctx = rig_.ctx();
  auto& st = rig_.st();
  const std::vector<double> q{0.3, -0.4, 0.8, 0.2, 0.5, 0.1};
  auto r = cached_pose(ctx, Rig::joint_pose(q));
  ASSERT_TRUE(r.joints && r.cart);
  EXPECT_EQ(st.joint_cached_pos, ::controller::status::JointList(std::span<const double>(q)));
  const auto t = fk_joints(q);
  EXPECT_NEAR(st.last_tcp_pose.position.x, t[0], 1e-12);
  // Index 5 is the last of the six joints counted from 0; the cached flange pose is the model's
  // pose at that index.
  auto flange = ctx.kdl.mc().fk_pose_by_index(q, 5);
  ASSERT_TRUE(flange);
  EXPECT_NEAR(st.last_flange_pose.position.z, flange->pose.z, 1e-12);
  const auto flange_by_service = forward_index(ctx, Rig::joint_pose(q), 5);
  ASSERT_TRUE(flange_by_service);
  EXPECT_NEAR(flange_by_service->position().z(), flange->pose.z, 1e-12);

  // Out of reach: no joints, so only the Cartesian cache moves.
  const auto cached = st.joint_cached_pos;
  const auto last_flange = st.last_flange_pose;
  // The Cartesian result needs no solver and succeeds at x = 5, so the TCP cache moves on while
  // the joint and flange caches still belong to the previous target.
  auto out = cached_pose(ctx, cartesian(cart({5, 0, 0}), std::nullopt));
  EXPECT_FALSE(out.joints);
  ASSERT_TRUE(out.cart);
  EXPECT_EQ(st.joint_cached_pos, cached);
  EXPECT_EQ(st.last_flange_pose, last_flange);
  EXPECT_EQ(st.last_tcp_pose.position.x, 5.0);

  // The cycle's form gives the same caches without allocating.
  st.joint_cached_pos.clear();
  kin::cache_joint_pose(ctx, q);
  EXPECT_EQ(st.joint_cached_pos.size(), 6u);
  EXPECT_NEAR(st.last_tcp_pose.position.x, t[0], 1e-12);
  EXPECT_NEAR(st.last_flange_pose.position.z, flange->pose.z, 1e-12);
}

TEST_F(KinematicsTest, CachedFlangeOfATargetRelativeToTheLastTcpIsThatOfItsJoints) {
  auto& ctx = rig_.ctx();
  auto& st = rig_.st();
  // The last queued target: a reachable pose; the next one 2 cm along its z axis.
  const std::vector<double> q0{0.3, -0.4, 0.8, 0.2, 0.5, 0.1};
  ASSERT_TRUE(cached_pose(ctx, Rig::joint_pose(q0)).joints);
  // Copied because the next call overwrites the cache, and the distance moved is measured from
  // here.
  const auto last_tcp = st.last_tcp_pose;
  // The target is relative to the very cache this call updates. Were the frame resolved again
  // after the update, the 2 cm would be added twice and the TCP would end up 4 cm away.
  auto r = cached_pose(ctx, cartesian(cart({0, 0, 0.02}), frame(fk::LAST_TCP, fk::LAST_TCP)));
  ASSERT_TRUE(r.joints && r.cart);
  // The flange is worked out from the returned joints, independently of how the service got its
  // cached one.
  auto flange = ctx.kdl.mc().fk_pose_by_index(*r.joints, 5);
  ASSERT_TRUE(flange);
  EXPECT_NEAR(st.last_flange_pose.position.x, flange->pose.x, 1e-12);
  EXPECT_NEAR(st.last_flange_pose.position.y, flange->pose.y, 1e-12);
  EXPECT_NEAR(st.last_flange_pose.position.z, flange->pose.z, 1e-12);
  // The TCP cache moved by the offset once.
  const double moved = std::hypot(st.last_tcp_pose.position.x - last_tcp.position.x,
                                  st.last_tcp_pose.position.y - last_tcp.position.y,
                                  st.last_tcp_pose.position.z - last_tcp.position.z);
  EXPECT_NEAR(moved, 0.02, 1e-9);
}

TEST_F(KinematicsTest, PoseDeltaReexpressesOffsetsInTheFrame) {
  auto& ctx = rig_.ctx();
  const Mat tcp = rot(kPi / 2, 0, 0);
  // No frame: the pose unchanged; a frame but no pose: empty; a zero offset: empty.
  auto same = delta(ctx, cartesian(cart({1, 2, 3}), std::nullopt), false);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->position().y(), 2.0);
  EXPECT_FALSE(same->has_rotation());
  Pose bare;
  bare.set_kind(orvik::posture::Pose_Kind_CARTESIAN);
  *bare.mutable_cart_frame() = frame(fk::TCP, fk::TCP);
  auto empty = delta(ctx, bare, false);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_position() || empty->has_rotation());
  // A zero offset means no move: the TCP's position must not appear in the result, although the
  // frame names it.
  auto zero = delta(ctx, cartesian(cart({0, 0, 0}, Vec{0, 0, 0}), frame(fk::TCP, fk::TCP)), false);
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->has_position() || zero->has_rotation());

  // A rotation of 90 degrees about z, re-expressed about the TCP's axes: R_tcp Rz R_tcp^-1.
  auto turned = delta(ctx, cartesian(cart({0, 0, 0}, Vec{0, kPi / 2, 0}), frame(fk::BASE, fk::TCP)), false);
  ASSERT_TRUE(turned);
  // The offset's position is zero, so that part stays unset while the rotation is given.
  EXPECT_FALSE(turned->has_position());
  // The triple is ordered z, y, x, so the turn is about y. The TCP's y axis points along the
  // base's -x, and the result is therefore 90° about -x.
  const Mat expected = mul(mul(tcp, rot(0, kPi / 2, 0)), transpose(tcp));
  const Mat got = matrix_of(*turned);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(got[i][j], expected[i][j], 1e-9) << i << j;

  // A position offset: the frame's origin (a robot pose, never the frame's own position) plus the rotated offset.
  auto f = frame(fk::TCP, fk::TCP);
  auto shifted = delta(ctx, cartesian(cart({0.1, 0, 0}), f), false);
  ASSERT_TRUE(shifted);
  EXPECT_FALSE(shifted->has_rotation());
  // The offset (0.1, 0, 0) turns into (0, 0.1, 0) in the TCP's frame; added to the TCP's position
  // this gives (0.1, 0.3, 0.3).
  EXPECT_NEAR(shifted->position().x(), kTcp[0], 1e-12);
  EXPECT_NEAR(shifted->position().y(), kTcp[1] + 0.1, 1e-12);
  auto c = frame(fk::CUSTOM, fk::TCP);
  *c.mutable_position() = cart({5, 5, 5}).position();
  auto custom = delta(ctx, cartesian(cart({0.1, 0, 0}), c), false);
  ASSERT_TRUE(custom);
  // The custom position (5, 5, 5) is left out, unlike in the forward service, so just the rotated
  // offset remains.
  EXPECT_NEAR(custom->position().x(), 0.0, 1e-12);
  EXPECT_NEAR(custom->position().y(), 0.1, 1e-12);

  // Composed: the angle triple moved like a position.
  auto composed = delta(ctx, cartesian(cart({0, 0, 0}, Vec{0, 0, 0.2}), f), true);
  ASSERT_TRUE(composed);
  const auto e = proto::pose::into_euler(composed->rotation());
  // The angles are taken as the vector (x, y, z) = (0.2, 0, 0), rotated to (0, 0.2, 0) and shifted
  // by the TCP's position to (0.1, 0.4, 0.3), which is then read back as angles about x, y and z.
  const Vec moved = apply(tcp, {0.2, 0, 0});
  EXPECT_NEAR(e.x(), kTcp[0] + moved[0], 1e-9);
  EXPECT_NEAR(e.y(), kTcp[1] + moved[1], 1e-9);
  EXPECT_NEAR(e.z(), kTcp[2] + moved[2], 1e-9);
}

}  // namespace
}  // namespace file_kinematics_test
