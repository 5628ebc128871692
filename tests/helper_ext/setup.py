from setuptools import Extension, setup

setup(ext_modules=[Extension("qv_test_helper", ["qv_test_helper.c"])])
