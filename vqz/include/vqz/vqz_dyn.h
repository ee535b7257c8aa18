#ifndef VQZ_DYN_H
#define VQZ_DYN_H
/* Dynamics of a robot model: inverse dynamics, the two TCP force estimators, payload identification
 * and the gravity setting.
 *
 * Joint states are arrays of vqz_joint_point and torques arrays of double, at least n =
 * vqz_rm_joint_dof(handle) entries; the first n are read or written. Wrenches are at the TCP, force in N
 * and moment about the TCP in N*m, base-frame coordinates.
 * Return codes: 0 success; -1 for a null handle or pointer or a handle without a model; other negative
 * codes pass through from the solver (-4 size mismatch). Outputs are written only on success.
 * Thread: the handle's owner thread. vqz_dyn_id and the force-estimator calls allocate nothing. */
#include <stdint.h>

#include "vqz/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Joint torques of the motion (reads pos, vel, acc) under the model's gravity. */
int32_t vqz_dyn_id(vqz_robot_model* handle, const vqz_joint_point* joints, double* torques);

/* Direct estimate: measured torques minus the model's torques of the motion (reads pos, vel, acc),
 * mapped through the transposed Jacobian: the wrench the environment applies at the TCP. */
int32_t vqz_dyn_update_tcp_force_direct_estimation(vqz_robot_model* handle, const vqz_joint_point* joints,
                                                   const double* torques, vqz_wrench* out);

/* One step of the momentum observer (reads pos, vel; ignores acc) of length dt seconds (the control
 * cycle). Its residual tends to the opposite of the direct estimate's external torque. A dt that is not a
 * positive finite number gives -1 and changes nothing. */
int32_t vqz_dyn_update_tcp_force_momentum_observer_estimation(vqz_robot_model* handle,
                                                              const vqz_joint_point* joints,
                                                              const double* torques, vqz_wrench* out, double dt);

/* Restarts the momentum observer from the joint state (reads pos, vel). */
int32_t vqz_dyn_init_tcp_force_momentum_observer_estimation(vqz_robot_model* handle, const vqz_joint_point* joints);

/* Identifies the tool payload from samples in each of which at most one joint moves (|vel| > 0.001
 * rad/s) and `effort` holds the torque the payload alone causes. Writes the mass (kg) and the centre of
 * mass (m, TCP frame) to the addresses that are not null. 0 identified; -1 otherwise: two joints moving
 * in one sample, a sample with none moving, 4 samples or fewer, or a rank-deficient regression. */
int32_t vqz_dyn_estimate_payload_with_twice_strategy(vqz_robot_model* handle, const vqz_dyn_payload_samples* samples,
                                                     double* mass, vqz_translation* com);

/* Sets gravity (m/s^2, base frame) until the next call or the next vqz_rm_init; 0, or -1 for a null or
 * non-finite value. */
int32_t vqz_dyn_set_gravity(vqz_robot_model* handle, const vqz_translation* gravity);

#ifdef __cplusplus
}
#endif

#endif /* VQZ_DYN_H */
