"""A stand-in for ONNX Runtime without a version text."""
