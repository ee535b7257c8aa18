#ifndef VQZ_ROBOT_MODEL_H
#define VQZ_ROBOT_MODEL_H
/* Robot model handle: one arm's modified-DH chain, its TCP frame and tool payload, and the kinematic and
 * dynamic solvers of its arm family.
 *
 * Model types of vqz_rm_init: 0 six-axis arm (6 revolute links), 1 five-axis arm (5 revolute links),
 * 2 rail-mounted five-axis arm (6 links: prismatic rail, fixed, four revolute; 5 joints).
 *
 * Thread: one thread at a time per handle (the owner's). Every function checks its handle: a null handle
 * or one that holds no model is refused (-1, or as documented) and nothing is dereferenced. */
#include <stdint.h>

#include "vqz/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new empty handle (joint count 0, type 0, no model). Null only when memory is exhausted. */
vqz_robot_model* vqz_rm_new(void);

/* Releases *handle and everything it owns and sets *handle to null; a null address or handle is ignored.
 * A model shared with a trajectory generator or controller handle lives on while they hold it. */
void vqz_rm_delete(vqz_robot_model** handle);

/* Builds the model of `type` from `config` (read only), replacing any previous one.
 * Returns 0, or -1 for an unknown type, a link count that does not fit the type, or a null argument; on
 * failure the handle holds no model afterwards (vqz_rm_joint_dof reports 0, every call refuses). */
int32_t vqz_rm_init(vqz_robot_model* handle, const vqz_robot_model_config* config, int32_t type);

/* The model's joint count (6 for type 0, 5 for types 1 and 2); 0 while the handle holds no model. */
uint64_t vqz_rm_joint_dof(const vqz_robot_model* handle);

/* Writes the segment count (link count + 2) to *count and one modified-DH record per segment to out
 * (segment 0, the fixed base, first; the last is the tool frame). Returns out. Without a model *count is
 * set to 0 and nothing else is written. */
vqz_link_dh_config* vqz_rm_get_mdh(const vqz_robot_model* handle, uint64_t* count, vqz_link_dh_config* out);

/* Replaces the tool inertia by a point mass. Returns 0; -1 without a model or for a non-finite value. */
int32_t vqz_rm_set_tool_payload(vqz_robot_model* handle, const vqz_tool_payload* payload);

/* Sets the TCP frame relative to the flange; the tool inertia is carried into the new frame.
 * Returns 0; -1 without a model or for a non-finite value. */
int32_t vqz_rm_set_tcp_transform(vqz_robot_model* handle, const vqz_transform* tcp);

#ifdef __cplusplus
}
#endif

#endif /* VQZ_ROBOT_MODEL_H */
