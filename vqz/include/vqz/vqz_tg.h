#ifndef VQZ_TG_H
#define VQZ_TG_H
/* Trajectory generator: a bounded queue of planned moves in four groups and one joint setpoint per
 * control cycle, with speed override, stop, interrupt, release and regain of control.
 *
 * Use: vqz_tg_new, vqz_tg_init (bind to an initialised robot model), vqz_tg_set_limit,
 * vqz_tg_set_group, vqz_tg_set_joint_pos; queue moves; then once per cycle, in this order,
 * vqz_tg_update_joint_state, vqz_tg_update, vqz_tg_get_updated_date.
 *
 * Joint arrays hold n = the model's joint count entries (at most 16); exactly n are read or written.
 * Units: rad (m for a prismatic joint), m, s. Records are plain C with natural alignment.
 * Thread: one thread at a time per handle; no locks. The per-cycle functions neither allocate nor free
 * memory: queueing plans the moves (and may allocate), and the moves that the cycles finished or
 * discarded are destroyed by the next queueing call.
 * Failures: no function throws. Functions called on a handle that is not bound (or null) do nothing and
 * return -1, BUFFER_RET_INTERNAL_ERROR or the error state as applicable. */
#include <stdint.h>

#include "vqz/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vqz_tg vqz_tg;

typedef struct vqz_tg_config {
  double cycle_time;    /* s, > 0 */
  uint32_t buffer_size; /* queue capacity (the controller uses 32) */
} vqz_tg_config;

/* Joint blocks have 16 slots; only the first n are read. */
typedef struct vqz_tg_limit {
  double max_vel[16];     /* rad/s */
  double max_acc[16];     /* rad/s^2 */
  double max_pos[16];     /* rad */
  double min_pos[16];     /* rad */
  double aux_limit_a[16]; /* stored only */
  double aux_limit_b[16]; /* stored only */
  double max_trans_vel;   /* m/s */
  double max_trans_acc;   /* m/s^2 */
  double max_rot_vel;     /* rad/s */
  double max_rot_acc;     /* rad/s^2 */
  int32_t smooth_cycles;  /* point-stream smoothing window and jerk ramp, cycles */
} vqz_tg_limit;

typedef struct vqz_tg_move_param {
  double vel;     /* joint moves: the same for every joint; Cartesian: translational and rotational */
  double acc;     /* same convention */
  double time;    /* s; > 0 makes the move time-based */
  int32_t blend;  /* non-zero: blend into the following move */
  double radius;  /* blend radius, m */
  int32_t until;  /* non-zero: the move may be interrupted */
} vqz_tg_move_param;

typedef struct vqz_tg_speed_param {
  double acc;          /* acceleration */
  double time;         /* s; > 0: hold the speed this long (counted in cycles from its first), then end through the
                          interrupt ramp, a move queued behind it running after it; 0: run until stopped, or, with a
                          move queued behind, until the speed is reached */
  int32_t constrained; /* non-zero: brake before a joint limit */
} vqz_tg_speed_param;

typedef struct vqz_tg_toward_param {
  double vel;
  double acc;
} vqz_tg_toward_param;

typedef struct vqz_tg_runtime_data {
  int32_t id;       /* move that produced the setpoint, 0 before any */
  int32_t stopped;  /* 1 when the setpoint equals the previous one (1e-8 per joint) */
  double time;      /* elapsed time of the current move, s */
  int32_t group;    /* vqz_tg_group_type */
  int32_t space;    /* 0 joint space, 1 Cartesian */
  int32_t blending; /* 1 while two moves are blended */
} vqz_tg_runtime_data;

typedef enum vqz_tg_group_type { COMMON = 0, PIECEWISE = 1, TOWARD = 2, SINGROBUST = 3 } vqz_tg_group_type;

typedef enum vqz_tg_buffer_ret {
  BUFFER_RET_SUCCESS = 0,
  BUFFER_RET_FULL = 1,
  BUFFER_RET_IGNORE = 2, /* no length, or too short an array (the adapter) */
  BUFFER_RET_INTERNAL_ERROR = 3,
  BUFFER_RET_COMPUTE_ERROR = 4,
  BUFFER_RET_CIRCLE_AFTER_UNDERMINIED_TRAJ = 5,
  BUFFER_RET_CIRCLE_COMPUTE_ERROR = 6,
  BUFFER_RET_UNTIL_BLEND_CONFLICT = 7,
  BUFFER_RET_TRAJ_IK_ERROR = 8,
  BUFFER_RET_MISMATCH_GROUP = 9,
  BUFFER_RET_VEL_EXCEED = 10,
  BUFFER_RET_PT_ERROR = 11,
  BUFFER_RET_PUSH_BUFFER_ERROR = 12,
  BUFFER_RET_INVALID_INPUT = 13, /* a number not finite, or a point duration below one cycle */
  BUFFER_RET_POS_EXCEED = 14,    /* a point-stream segment, or the path of a common-group move, leaves the joint
                                    position limits */
  BUFFER_RET_PATH_TOO_LONG = 15, /* the path of a common-group move needs more poses than a judgement solves */
  BUFFER_RET_JUDGING = 16,       /* sliced judging: the move is being judged (vqz_tg_judge) */
  BUFFER_RET_JUDGE_BUSY = 17     /* a move is being judged: nothing else is queued until it is decided */
} vqz_tg_buffer_ret;

/* The name of a vqz_tg_buffer_ret value ("BUFFER_RET_FULL", ...); "Unknown" for any other number. A static text. */
const char* vqz_tg_buffer_ret_name(int32_t code);

/* Speed allowance over a joint's limit, rad/s. The controller's last guard of the joint command lets no joint
 * step faster than its limit plus VQZ_TG_SPEED_ALLOWANCE in a cycle, and the steps that cross from one point-stream
 * segment into the next may pass the limit by as much (the set-points average the last steps, so the guard sees no
 * more than they do). A point-stream segment is judged by the steps the generator makes through it (the most a
 * joint moves in any stretch of at most one cycle, per cycle), which
 * may pass the limit by VQZ_TG_SPEED_TOLERANCE, half of it: a polynomial through samples recorded while the arm
 * moved at its limit bulges a little beyond the speed the arm moved at (a measured velocity is the mean of the
 * cycle before the sample, and its acceleration lags further), and the other half is left to the cycle's
 * rounding. */
#define VQZ_TG_SPEED_ALLOWANCE 0.0175
#define VQZ_TG_SPEED_TOLERANCE (VQZ_TG_SPEED_ALLOWANCE / 2)

/* Rounding allowance of a position against a joint's position limit, relative to the larger magnitude of the
 * joint's two limits: a point-stream segment ending exactly at a limit, and a joint solution of a Cartesian pose
 * taught exactly on one, pass; a position really beyond stays refused. */
#define VQZ_TG_POSITION_TOLERANCE 1e-12

/* The kinds of a point-stream point (vqz_tg_check_joint_segment). */
typedef enum vqz_tg_point_kind { POINT_PT = 0, POINT_PVT = 1, POINT_PVAT = 2 } vqz_tg_point_kind;

/* Where a point-stream segment leaves the limits. */
typedef struct vqz_tg_segment_fault {
  uint32_t joint; /* from 0 */
  double value;   /* the speed of its widest step (its size) or the position the segment reaches */
  double limit;   /* the limit it passes */
} vqz_tg_segment_fault;

/* A point-stream segment as queued: of `kind` (vqz_tg_point_kind) from `from` (pos, vel and acc of each joint: where
 * the stream stood) to `end` in `duration` s. */
typedef struct vqz_tg_segment {
  int32_t kind;
  double duration;
  const vqz_joint_point* from;
  const vqz_joint_point* end;
} vqz_tg_segment;

/* What a segment's steps come to for one joint: the speed of its widest step (rad/s), that of the widest step
 * crossing into it from the segment before (0 without one), and the lowest and highest position it passes. */
typedef struct vqz_tg_segment_reach {
  double widest;
  double crossing;
  double low;
  double high;
} vqz_tg_segment_reach;

typedef enum vqz_tg_update_error_code {
  UPDATE_RET_NO_ERROR = 0,
  UPDATE_RET_IK_ERROR = -1,
  UPDATE_RET_SINGULARITY_ERROR = -2,
  UPDATE_RET_JOINT_POS_LOGIC_ERROR = -3,
  UPDATE_INTERNAL_ERROR = -4
} vqz_tg_update_error_code;

/* Why a judgement refused a path (vqz_tg_verdict.fault). Each answers one queueing code (BUFFER_RET_POS_EXCEED,
 * BUFFER_RET_VEL_EXCEED, BUFFER_RET_TRAJ_IK_ERROR, BUFFER_RET_PATH_TOO_LONG), the generator's one table of them. */
typedef enum vqz_tg_path_fault {
  PATH_FAULT_NONE = 0,
  PATH_FAULT_POSITION = 1,    /* `where`: the joint, the farthest position it reaches, the limit it passes */
  PATH_FAULT_SPEED = 2,       /* `where`: the joint, the speed it would need (rad/s), its max_v */
  PATH_FAULT_NO_SOLUTION = 3, /* a pose of the path has no solution near the one before it */
  PATH_FAULT_TOO_LONG = 4     /* more poses than a judgement solves */
} vqz_tg_path_fault;

/* What a queueing call, or a vqz_tg_judge call, decided about its move (see Queueing). Joint arrays hold n values. */
typedef struct vqz_tg_verdict {
  int32_t walked;    /* a path was walked and decided (0: none, or not yet; nothing below `code` is set) */
  uint32_t id;       /* the move judged */
  int32_t at_take;   /* judged when it became the head (its start was not known when it was queued) */
  int32_t code;      /* what the call answers (vqz_tg_buffer_ret) */
  int32_t fault;     /* vqz_tg_path_fault */
  vqz_tg_segment_fault where;
  double low[16];    /* the lowest and highest position of each joint along the path; +inf and -inf where the walk */
  double high[16];   /* reached no position */
  int32_t ended;     /* the walk reached the path's end: `end` holds the joints there, where the move ends */
  double end[16];
  int32_t via_found; /* a circle's walk passed its via point: `via` holds the joints there */
  double via[16];
  uint32_t solves;   /* poses solved */
} vqz_tg_verdict;

/* Lifecycle and configuration. */
vqz_tg* vqz_tg_new(void);
void vqz_tg_delete(vqz_tg** handle);
/* Binds to an initialised model (replacing any previous generator). 0, or -1 when the model holds no
 * model, the configuration is unusable or a null argument is given. */
int32_t vqz_tg_init(vqz_tg* handle, vqz_robot_model* model, const vqz_tg_config* config);
void vqz_tg_cleanup(vqz_tg* handle);
int32_t vqz_tg_set_limit(vqz_tg* handle, const vqz_tg_limit* limit);
/* 0 when switched, -1 when refused (queue not empty, not idle). Unknown groups select COMMON. */
int32_t vqz_tg_set_group(vqz_tg* handle, int32_t group);
int32_t vqz_tg_get_group(vqz_tg* handle);
void vqz_tg_set_joint_pos(vqz_tg* handle, const vqz_joint_point* joints);

/* Per cycle. */
int32_t vqz_tg_update_joint_state(vqz_tg* handle, const vqz_joint_point* joints);
/* Low 32 bits: 1 idle, 0 running, 2 error; in the error state the high 32 bits hold the
 * vqz_tg_update_error_code. */
uint64_t vqz_tg_update(vqz_tg* handle);
/* Writes pos, vel and acc of the setpoint (effort untouched); runtime data when not null. */
int32_t vqz_tg_get_updated_date(vqz_tg* handle, vqz_joint_point* joints, vqz_tg_runtime_data* data);

/* Queueing; each returns a vqz_tg_buffer_ret. The calls of moves whose path may be judged (joint, line, circle and
 * singularity-robust moves) take a last argument `verdict`: when not null, it receives what the call decided about
 * its move (see vqz_tg_verdict), whatever the answer, its code the same as the call's.
 * A common-group move is judged by the joint positions the cycles will command along its path before it is taken:
 * a line or circle pose by pose, each solved from the one before, and the corner where the move queued before blends
 * into it (from up to one cycle after the blend's start, the two moves' steps added) when either of the two is
 * Cartesian. A path whose joint passes a position limit by more than VQZ_TG_POSITION_TOLERANCE of the larger
 * magnitude of the joint's limits, or, for a joint that starts beyond one, goes further out than where it starts, is
 * refused with BUFFER_RET_POS_EXCEED; one whose joint would need more than its max_v (plus VQZ_TG_SPEED_TOLERANCE) at
 * the move's own speed profile (a speed factor of 1) with BUFFER_RET_VEL_EXCEED; one with a pose that has no solution
 * near the pose before it with BUFFER_RET_TRAJ_IK_ERROR; one that needs more than VQZ_TG_JUDGE_MAX_POSES poses (a
 * line across the arm takes some 120) with BUFFER_RET_PATH_TOO_LONG; nothing is queued then (see
 * vqz_tg_set_sliced_judging for a walk made in slices between cycles). A line or circle ends where its walk ends, the
 * joint position the cycles reach: what is queued behind it is planned from there. A singularity-robust line is
 * judged by the chain it is planned into. A joint move alone, and a blend of two joint moves, stay between their
 * targets and are not walked. A path whose start is not known when it is queued (behind a speed move, an until move
 * or a Cartesian move queued so) is completed in the cycle that takes it and judged from there before it runs, the
 * arm holding meanwhile (see vqz_tg_judging); its end is not known before, so a circle is not queued behind it
 * (BUFFER_RET_CIRCLE_AFTER_UNDERMINIED_TRAJ). */
int32_t vqz_tg_buffer_move_joint(vqz_tg* handle, uint32_t id, const double* target, const vqz_tg_move_param* param,
                                 vqz_tg_verdict* verdict);
int32_t vqz_tg_buffer_move_line(vqz_tg* handle, uint32_t id, const vqz_transform* target, const vqz_tg_move_param* param,
                                vqz_tg_verdict* verdict);
int32_t vqz_tg_buffer_move_circle(vqz_tg* handle, uint32_t id, const vqz_translation* via, const vqz_transform* target,
                                  const vqz_tg_move_param* param, vqz_tg_verdict* verdict);
int32_t vqz_tg_buffer_move_circle_by_angle(vqz_tg* handle, uint32_t id, const vqz_translation* p1, const vqz_translation* p2,
                                           const vqz_euler_zyx* end, const vqz_tg_move_param* param, double angle,
                                           vqz_tg_verdict* verdict);
int32_t vqz_tg_buffer_speed_joint(vqz_tg* handle, uint32_t id, const double* speeds, const vqz_tg_speed_param* param);
int32_t vqz_tg_buffer_speed_line(vqz_tg* handle, uint32_t id, const vqz_twist* twist, const vqz_tg_speed_param* param);
int32_t vqz_tg_buffer_move_joint_pt(vqz_tg* handle, uint32_t id, const vqz_joint_point* end, double duration);
int32_t vqz_tg_buffer_move_joint_pvt(vqz_tg* handle, uint32_t id, const vqz_joint_point* end, double duration);
int32_t vqz_tg_buffer_move_joint_pvat(vqz_tg* handle, uint32_t id, const vqz_joint_point* end, double duration);
/* Toward group: the first target queues a jerk-limited move to it; each further target while the move
 * runs re-plans that move from the state it has reached (no jump) and takes over its id, without
 * allocating. vel and acc are scaled against the joints' limits (the largest ratio, clamped to 1);
 * a target the limits cannot plan (vel or acc 0) gives BUFFER_RET_COMPUTE_ERROR and the running move
 * keeps its previous target. */
int32_t vqz_tg_set_toward_joint(vqz_tg* handle, uint32_t id, const double* target, const vqz_tg_toward_param* param);
int32_t vqz_tg_buffer_singularity_robust_move_line(vqz_tg* handle, uint32_t id, const vqz_transform* target,
                                                   const vqz_tg_move_param* param, vqz_tg_verdict* verdict);

/* Checks without queueing. */
/* What queueing a point of `kind` (vqz_tg_point_kind) answers, made without a generator: the segment from
 * `from` (pos, vel and acc of each of the `dof` joints: where the stream stands, the end of the segment before)
 * to `end` in `duration` s, on a generator of cycle time `cycle_time` (s, above 0) under `limit`.
 * BUFFER_RET_SUCCESS, `from` then the segment's end (where the next point starts); or BUFFER_RET_INVALID_INPUT (a
 * cycle time not above 0 too), BUFFER_RET_VEL_EXCEED (a joint moves further in some stretch of at most one cycle
 * than its limit plus VQZ_TG_SPEED_TOLERANCE allows in a cycle) or BUFFER_RET_POS_EXCEED (the last two with
 * `fault`, when not null). The same check as queueing's, so a stream can be checked whole before any of
 * it is queued. */
int32_t vqz_tg_check_joint_segment(uint64_t dof, const vqz_tg_limit* limit, double cycle_time, int32_t kind,
                                   vqz_joint_point* from, const vqz_joint_point* end, double duration,
                                   vqz_tg_segment_fault* fault);
/* The same for a segment queued behind `before` (the segment queued before it, as it was checked: its `from` is
 * where the stream stood before it, its end and kind as given; null when none): the steps the cycle makes across
 * from `before` into the segment are judged too. On BUFFER_RET_SUCCESS, when `reach` is not null, what the
 * segment's steps come to per joint (`dof` entries). */
int32_t vqz_tg_check_joint_segment_after(uint64_t dof, const vqz_tg_limit* limit, double cycle_time,
                                         const vqz_tg_segment* before, int32_t kind, vqz_joint_point* from,
                                         const vqz_joint_point* end, double duration, vqz_tg_segment_reach* reach,
                                         vqz_tg_segment_fault* fault);
/* Judging in slices, so that no call between two cycles holds the next one back for long. Sliced (`sliced`
 * non-zero), a queueing call of a move whose path is walked only plans it and begins its walk, answering
 * BUFFER_RET_JUDGING; the move is queued (or refused) by the vqz_tg_judge call that ends its walk, and nothing else
 * is queued meanwhile (BUFFER_RET_JUDGE_BUSY). A limit set meanwhile is judged from where the walk is: the path walked
 * so far is held against it by what it reached (a joint beyond a narrowed position limit refuses the move, answered
 * by the next vqz_tg_judge call), and the walk goes on under it; only a speed, acceleration or Cartesian limit lowered
 * below what the move was planned with plans it again and walks it from its start. The same holds for a head judged
 * at its take. A stop, a new joint position or a clean-up drops it (vqz_tg_judging then reads 0). Unsliced (the
 * default), the walk is made whole within the queueing call. */
void vqz_tg_set_sliced_judging(vqz_tg* handle, int32_t sliced);
/* The poses a caller of vqz_tg_judge judges between two cycles of 10 ms: about 0.3 ms of one core in a release
 * build, the same count in every build. */
#define VQZ_TG_JUDGE_SLICE 128
/* The most poses a judgement of one move solves: a path that needs more is refused with BUFFER_RET_PATH_TOO_LONG.
 * Known before the costly part of the walk: the judgement first takes the walk's samples alone, counting the searches
 * near the limits they call for (36 poses each), and refuses there a path whose count passes the bound; a path within
 * it is then walked in full (its samples solved twice). */
#define VQZ_TG_JUDGE_MAX_POSES 50000
/* Walks on with at most `max_solves` poses (at least 1; the number solved to `solved` when not null):
 * BUFFER_RET_JUDGING while the move is being judged; once decided, what its queueing answers (BUFFER_RET_SUCCESS:
 * queued); BUFFER_RET_IGNORE when nothing is being judged. The verdict goes to `verdict` when not null (walked only
 * once decided). A move blending out of the move before it that has passed the blend's start meanwhile is judged
 * again from its start, unblended. */
int32_t vqz_tg_judge(vqz_tg* handle, uint32_t max_solves, vqz_tg_verdict* verdict, uint32_t* solved);
/* What vqz_tg_judging reports, bit by bit. */
typedef enum vqz_tg_judging_bits {
  VQZ_TG_JUDGING_QUEUEING = 1, /* a move is being judged for queueing */
  VQZ_TG_JUDGING_TAKE = 2      /* the head is held for its judgement at its take (sliced: a move queued behind one
                                  whose end was not known, judged from where the arm stands when it becomes the
                                  head; a refusal there discards everything queued, and vqz_tg_judge answers it with
                                  at_take set) */
} vqz_tg_judging_bits;
/* The vqz_tg_judging_bits of what is being judged; 0 when nothing is. */
int32_t vqz_tg_judging(vqz_tg* handle);
/* Drops the move being judged: nothing of it is queued. */
void vqz_tg_cancel_judging(vqz_tg* handle);

/* Control of the running motion. */
void vqz_tg_stop_trajectory(vqz_tg* handle);
void vqz_tg_interrupt_trajectory(vqz_tg* handle);
void vqz_tg_set_vel_scale(vqz_tg* handle, double scale);
void vqz_tg_release_control(vqz_tg* handle, double duration);
void vqz_tg_sieze_control(vqz_tg* handle, double vel_scale);
void vqz_tg_recovery(vqz_tg* handle);

/* Queries. */
int32_t vqz_tg_get_buffer_size(vqz_tg* handle);
int32_t vqz_tg_get_buffer_empty(vqz_tg* handle);
int32_t vqz_tg_get_buffer_full(vqz_tg* handle);
int32_t vqz_tg_get_update_state(vqz_tg* handle);
double vqz_tg_get_remain_move_time(vqz_tg* handle);

#ifdef __cplusplus
}
#endif

#endif /* VQZ_TG_H */
