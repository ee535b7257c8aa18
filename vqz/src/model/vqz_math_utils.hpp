#pragma once
// Conversions between the interface's plain records and KDL types. Each writes every field of its
// destination and cannot fail. Internal to the motion library (pulls in KDL).
#include <kdl/frames.hpp>

#include "vqz/types.h"

void kdl_frame_to_vqz_transform(const KDL::Frame& src, vqz_transform& dst) noexcept;
void vqz_transform_to_kdl_frame(const vqz_transform& src, KDL::Frame& dst) noexcept;
void kdl_vector_to_vqz_translation(const KDL::Vector& src, vqz_translation& dst) noexcept;
void vqz_translation_to_kdl_vector(const vqz_translation& src, KDL::Vector& dst) noexcept;
void kdl_rotation_to_vqz_euler_zyx(const KDL::Rotation& src, vqz_euler_zyx& dst) noexcept;
void vqz_euler_zyx_to_kdl_rotation(const vqz_euler_zyx& src, KDL::Rotation& dst) noexcept;
void kdl_twist_to_vqz_twist(const KDL::Twist& src, vqz_twist& dst) noexcept;
void vqz_twist_to_kdl_twist(const vqz_twist& src, KDL::Twist& dst) noexcept;
void kdl_wrench_to_vqz_wrench(const KDL::Wrench& src, vqz_wrench& dst) noexcept;
void vqz_wrench_to_kdl_wrench(const vqz_wrench& src, KDL::Wrench& dst) noexcept;
