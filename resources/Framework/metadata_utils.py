"""Spherical-video metadata for the MP4 files the converter writes."""
