#pragma once
// Declarations of the API message and enumeration types that headers name without reading them (parameters,
// results, pointers), so that such a header does not pull in the generated message headers. A source that
// builds or reads a message includes its orvik/*.pb.h.
namespace orvik {
namespace auto_ { enum AutoCfg : int; }
namespace claw { enum Address : int; }
namespace dynamic { class Payload; }
namespace hardware { enum Address : int; enum FirmwarePartition : int; class OtaState; }
namespace io { enum IoDevice : int; enum DigitalMode : int; class ButtonIndex; }
namespace kinematic { class DhParam; }
namespace led { enum VoiceKind : int; enum Volume : int; enum FanMode : int; class LedData; class LedStyle; class LedStyles; }
namespace motion { enum MotionState : int; class MoveParam; class SpeedParam; class JointMove; class Trajectory; }
namespace motor { class ServoParam; class ExtraServoParam; }
namespace posture { class Position; class Pose; class JointPose; class CartesianPose; class CartesianFrame; }
namespace safety { class JointLimit; class CartesianLimit; class CollisionDetector; }
namespace serial { enum Parity : int; }
namespace shortcut { class Shortcut; }
namespace structure { class Structure; }
namespace system { enum EstopReason : int; class RobotInfo; class SystemInfo; class HardwareInfo; class SoftwareInfo; }
}  // namespace orvik
