#ifndef VQZ_CONTROLLER_H
#define VQZ_CONTROLLER_H
/* Controllers of one robot model: gravity compensation (hand guiding), computed torque (feed-forward of
 * a motion's set-points) and Cartesian admittance (force mode).
 *
 * Joint states are arrays of vqz_joint_point, torques and gains arrays of double, with at least n = the
 * joint count of the model the handle was initialised with.
 * A handle without controllers (vqz_controller_init not run) is refused: -1 (the admittance update:
 * -1000), no effect for the calls without a result; a null handle likewise. Solver and controller codes
 * pass through; outputs are written only when the code is not negative.
 * Thread: one thread at a time per handle (the controller thread); the per-cycle calls allocate nothing. */
#include <stdint.h>

#include "vqz/types.h"

#ifdef __cplusplus
extern "C" {
#endif

vqz_controller* vqz_controller_new(void);
/* Releases *handle and sets it to null; a null address or handle is ignored. */
void vqz_controller_delete(vqz_controller** handle);
/* Builds the controllers on the model of `model` (shared) with the cycle time dt (s), replacing any
 * previous ones. 0; -1 for a null handle, a model handle without a model, or a dt that is not a positive
 * finite number. */
int32_t vqz_controller_init(vqz_controller* handle, vqz_robot_model* model, double dt);

/* Gravity torques at the joints' pos. 0, -2 (size), -4 (dynamics). */
int32_t vqz_controller_gravity_compensate(vqz_controller* handle, const vqz_joint_point* joints, double* torques);
/* M(q) u + C(q, qd) qd + G(q), u = acc_d + Kd (vel_d - vel) + Kp (pos_d - pos); also the mass-matrix
 * diagonal (kg*m^2). Reads actual pos, vel; desired pos, vel, acc. */
int32_t vqz_controller_computed_torque(vqz_controller* handle, const vqz_joint_point* actual,
                                       const vqz_joint_point* desired, double* torques, double* inertias);
/* Replaces the gains (zero by default). -2 when either address is null (gains unchanged). */
int32_t vqz_controller_computed_torque_set_param(vqz_controller* handle, const double* kp, const double* kd);

/* Starts the admittance controller from the joints' pos (when idle) and stores the configuration. */
void vqz_controller_cartesian_admittance_config(vqz_controller* handle, const vqz_joint_point* joints,
                                                const vqz_cartesian_admittance_config* config);
void vqz_controller_cartesian_admittance_set_task_frame(vqz_controller* handle, const vqz_transform* frame);
/* Bounds of the commanded pose's offset from the planned pose (m, rad per axis). 0, or -1. */
int32_t vqz_controller_cartesian_admittance_set_offset_limit(vqz_controller* handle, const vqz_twist* lower,
                                                             const vqz_twist* upper);
/* One admittance cycle: planned (pos, vel, acc), actual (pos), measured TCP wrench (base frame); writes
 * the joint offsets to add to the planned set-point. 1 moving; 0 at rest or inactive (zero offsets);
 * -5 no inverse kinematics (deactivated); -6 near a singularity; -7 TCP within 0.1 m of the task point;
 * -1000 no controllers. */
int32_t vqz_controller_cartesian_admittance_update(vqz_controller* handle, const vqz_joint_point* planned,
                                                   const vqz_joint_point* actual, const vqz_wrench* wrench,
                                                   double* offsets);
/* Ends the admittance smoothly over the following updates. */
void vqz_controller_cartesian_admittance_request_end(vqz_controller* handle);
/* 1 while the admittance controller is active, else 0. */
int32_t vqz_controller_cartesian_admittance_activated(vqz_controller* handle);
/* Parameters, clamped when used: damping 20..5000 N*s/m (100), mass 0.1..1000 kg (10), force dead band
 * 1..50 N (10), torque dead band 0.001..50 N*m (0.1), dexterity 1 (strict) .. 10 (lenient) (10). */
void vqz_controller_cartesian_admittance_set_damping(vqz_controller* handle, double value);
void vqz_controller_cartesian_admittance_set_mass(vqz_controller* handle, double value);
void vqz_controller_cartesian_admittance_set_force_threshold(vqz_controller* handle, double value);
void vqz_controller_cartesian_admittance_set_torque_threshold(vqz_controller* handle, double value);
void vqz_controller_cartesian_admittance_set_dexterity(vqz_controller* handle, uint64_t value);
/* Ends the admittance at once. */
void vqz_controller_cartesian_admittance_cleanup(vqz_controller* handle);

#ifdef __cplusplus
}
#endif

#endif /* VQZ_CONTROLLER_H */
