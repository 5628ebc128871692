import os

from setuptools import Extension, setup

modules = [Extension("qv_test_helper", ["qv_test_helper.c"])]
# The recogniser probe, from the copy of the module's sources that the test
# session puts beside this file.
if os.path.isdir("quorvelle_src"):
    modules.append(Extension(
        "qv_kind_probe",
        ["kind_probe.cpp", "quorvelle_src/points/read/generated_eq.cpp"],
        include_dirs=["quorvelle_src"],
        extra_compile_args=["-std=c++17"],
        language="c++",
    ))
setup(ext_modules=modules)
