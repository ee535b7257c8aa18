#ifndef VQZ_KIN_H
#define VQZ_KIN_H
/* Kinematics of a robot model: forward kinematics to the TCP or any segment, inverse kinematics near a
 * seed and every closed-form solution, manipulability, singularity flags, and two stateless
 * calibrations.
 *
 * Joint arrays hold n = vqz_rm_joint_dof(handle) doubles (rad; m for the rail of model type 2); exactly n
 * are read or written. Inputs are never changed, except the seed array of vqz_kin_ik_pose.
 * Return codes: 0 success, -1 failure (also for a null handle, a handle without a model, a null
 * pointer or a non-finite target or seed); outputs are written only as documented.
 * Thread: the model functions belong to the handle's owner thread and allocate nothing after
 * vqz_rm_init (vqz_kin_all_ik_poses excepted). The calibration functions take no handle, keep no state
 * and may run on any thread. */
#include <stdint.h>

#include "vqz/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* TCP pose in the base frame. *out is always written (all zeros when forward kinematics fails). */
int32_t vqz_kin_fk_pose(vqz_robot_model* handle, const double* joints, vqz_transform* out);

/* Pose after the first `segment` segments: 0 the base (identity), link count + 1 the flange,
 * link count + 2 or -1 the TCP. A segment above the segment count gives -1. *out always written. */
int32_t vqz_kin_fk_pose_by_index(vqz_robot_model* handle, const double* joints, int32_t segment,
                                 vqz_transform* out);

/* Inverse kinematics of `target` (TCP pose) nearest the seed in `joints`: on success the solution
 * replaces the array (0); on failure -1 and the array is unchanged. Closed form, no iteration. A
 * solution's forward pose lies within 1e-6 m and 1e-6 rad of the target; a target no candidate meets
 * fails: out of reach, a five-axis orientation whose tool axis leaves the arm's plane, or a pose at
 * the exact wrist singularity. */
int32_t vqz_kin_ik_pose(vqz_robot_model* handle, const vqz_transform* target, double* joints);

/* Every closed-form solution of `target`: *count solutions, row i of `solutions` holding solution i in
 * its first n entries (the rest of the row untouched), each joint in [-pi, pi]. Room is needed for 8 rows
 * (model type 0), 4 (type 1) or 2 (type 2). Only solutions that meet the target as vqz_kin_ik_pose's do
 * are listed; *count may be 0. On failure -1 and *count untouched. Allocates. */
int32_t vqz_kin_all_ik_poses(vqz_robot_model* handle, const vqz_transform* target, int32_t* count,
                             double (*solutions)[VQZ_JOINT_SLOTS]);

/* Product of the Jacobian's singular values (0 at a singularity, never negative); -1.0 without a model
 * or joints. */
double vqz_kin_manipulation_measure(vqz_robot_model* handle, const double* joints);

/* Singularity flags: bit 0 elbow, bit 1 shoulder, bit 2 wrist for model type 0; always 0 for types 1
 * and 2; -1 without a model or joints. */
int32_t vqz_kin_get_singularity_type(vqz_robot_model* handle, const double* joints);

/* Tool offset in the flange frame from `count` flange poses whose tool tip touched one fixed point.
 * 0 done (*out written); -1 fewer than 4 poses, a null pointer or a non-finite pose; -2 a tool-point
 * standard deviation above a positive tolerance (m). */
int32_t vqz_kin_cal_translation(const vqz_transform* poses, uint64_t count, vqz_translation* out, float tolerance);

/* A frame from its origin, a point on its x axis and a point in its xy plane. 0 done (*out written);
 * -1 an axis point closer to the origin than min_length (or a null pointer or a non-finite point);
 * -2 the three points too close to a line (sine of their angle below min_length). */
int32_t vqz_kin_cal_transform_from_oxy(const vqz_translation* origin, const vqz_translation* x_point,
                                       const vqz_translation* xy_point, vqz_transform* out, double min_length);

#ifdef __cplusplus
}
#endif

#endif /* VQZ_KIN_H */
