#pragma once
// Eigen's singular value decompositions of dynamic-size matrices of doubles. Each is a large template that took
// over half a minute to compile (sanitised build) in every source that used it: the util library instantiates
// them once (src/eigen_svd.cpp), and a source that includes this header links that copy.
#include <Eigen/Core>
#include <Eigen/SVD>

extern template class Eigen::JacobiSVD<Eigen::MatrixXd>;
extern template class Eigen::BDCSVD<Eigen::MatrixXd>;
