#ifndef VQZ_TYPES_H
#define VQZ_TYPES_H
/* Plain records of the motion library's flat function interface.
 *
 * Every record is a C-compatible aggregate of 64-bit IEEE floats (plus the integer and character fields
 * noted below) with no pointers, so a caller in any language can lay it out field by field. This header
 * pulls in no Eigen or KDL and may be included anywhere.
 *
 * Units: metres, radians, seconds, kilograms, newtons, newton-metres. Joint vectors are plain arrays of
 * double, one entry per actuated joint of the model (vqz_rm_joint_dof), in chain order; a prismatic joint
 * is in metres.
 */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes of the function interface: 0 success, -1 failure. Further negative codes pass through
 * from the solvers and controllers unchanged (see the family headers). Outputs are written only on
 * success. */
enum {
  VQZ_OK = 0,
  VQZ_ERR = -1,
  /* The admittance update on a controller handle that holds no controllers. */
  VQZ_ERR_NO_CONTROLLERS = -1000
};

/* Fixed sizes of the model description and of the payload samples. */
enum {
  VQZ_MAX_LINKS = 30,       /* entries of vqz_robot_model_config.links and .stl_files */
  VQZ_NAME_SIZE = 200,      /* bytes of each mesh file name and of the model name, NUL included */
  VQZ_JOINT_SLOTS = 16,     /* joint points per payload sample; row stride of vqz_kin_all_ik_poses */
  VQZ_MAX_IK_SOLUTIONS = 8  /* rows vqz_kin_all_ik_poses may write (model type 0) */
};

/* A 3-vector. */
typedef struct vqz_translation {
  double x;
  double y;
  double z;
} vqz_translation;

/* An orientation: RotZ(alpha) * RotY(beta) * RotX(gamma), radians. gamma is the roll, beta the pitch,
 * alpha the yaw. */
typedef struct vqz_euler_zyx {
  double alpha; /* rotation about z (applied first) */
  double beta;  /* rotation about the new y */
  double gamma; /* rotation about the new x */
} vqz_euler_zyx;

/* A pose. Note the order: orientation first, then position. */
typedef struct vqz_transform {
  vqz_euler_zyx rotation;
  vqz_translation pose; /* position, m */
} vqz_transform;

/* A Cartesian velocity. */
typedef struct vqz_twist {
  vqz_translation trans; /* linear velocity, m/s */
  vqz_translation rot;   /* angular velocity, rad/s */
} vqz_twist;

/* A Cartesian force and torque. */
typedef struct vqz_wrench {
  vqz_translation force;  /* N */
  vqz_translation torque; /* N*m */
} vqz_wrench;

/* Modified Denavit-Hartenberg parameters of one link (Craig's convention): the link frame is
 * RotX(alpha) * TransX(a) * RotZ(theta) * TransZ(d) relative to the previous one. */
typedef struct vqz_link_dh_config {
  double a;     /* link length along the previous x axis, m */
  double alpha; /* link twist about the previous x axis, rad */
  double d;     /* link offset along the new z axis, m */
  double theta; /* joint angle offset about the new z axis, rad */
} vqz_link_dh_config;

/* Inertial parameters of one link, in that link's frame; the tensor is about the centre of mass. */
typedef struct vqz_link_dyn_config {
  double ixx; /* kg*m^2 */
  double iyy;
  double izz;
  double ixy;
  double ixz;
  double iyz;
  double mass;         /* kg */
  vqz_translation com; /* centre of mass in the link frame, m */
} vqz_link_dyn_config;

/* One link of a model description. */
typedef struct vqz_link_config {
  vqz_link_dh_config dh;
  vqz_link_dyn_config dyn;
} vqz_link_config;

/* The whole model description handed to vqz_rm_init. Only the first link_count links are read; model
 * type 0 needs exactly 6 links, type 1 exactly 5, type 2 exactly 6. stl_files holds one NUL-terminated
 * mesh file name per chain segment (segment 0 the fixed base, the last the tool: link_count + 2 entries
 * are read). An empty name selects the model type's default name. Leave unused text zero-filled. */
typedef struct vqz_robot_model_config {
  vqz_link_config links[VQZ_MAX_LINKS];
  uint64_t link_count;
  char stl_files[VQZ_MAX_LINKS][VQZ_NAME_SIZE];
  char name[VQZ_NAME_SIZE];
} vqz_robot_model_config;

/* The tool load given to vqz_rm_set_tool_payload. */
typedef struct vqz_tool_payload {
  double mass;         /* kg */
  vqz_translation com; /* centre of mass, m, from the flange origin (the tool segment keeps com - TCP position) */
} vqz_tool_payload;

/* The state of one joint. */
typedef struct vqz_joint_point {
  double pos;    /* rad (m for a prismatic joint) */
  double vel;    /* rad/s */
  double acc;    /* rad/s^2 */
  double effort; /* N*m */
} vqz_joint_point;

/* Input of the payload identification: count samples, each one joint point per joint slot; only the
 * first vqz_rm_joint_dof slots of each sample are read. */
typedef struct vqz_dyn_payload_samples {
  uint64_t count;
  const vqz_joint_point (*samples)[VQZ_JOINT_SLOTS];
} vqz_dyn_payload_samples;

/* Configuration of the Cartesian admittance controller. */
typedef struct vqz_cartesian_admittance_config {
  vqz_transform task_frame; /* task frame, or the point and axes that define it */
  int32_t selection[6];     /* x, y, z, rx, ry, rz: non-zero lets the axis yield */
  vqz_wrench wrench;        /* offset wrench added to the measured one, task-frame coordinates */
  int32_t frame_type;       /* 2: towards the point of task_frame; 3: along the planned motion; else fixed */
  double limit[6];          /* largest admittance velocity per axis: m/s for x, y, z; rad/s about x, y, z */
} vqz_cartesian_admittance_config;

/* Opaque handles. Created by a _new function, filled by _init, released by _delete (which takes the
 * address of the caller's variable and sets it to null). One thread uses a handle at a time. */
typedef struct vqz_robot_model vqz_robot_model;
typedef struct vqz_controller vqz_controller;

#ifdef __cplusplus
}
#endif

#endif /* VQZ_TYPES_H */
