"""A stand-in for ONNX Runtime that has a version text."""

__version__ = "1.23.2"
