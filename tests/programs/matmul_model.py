"""Writes a small ONNX model, one MatMul of two N x N float inputs.

    python3 matmul_model.py OUTPUT.onnx [N]

Made with Debian's python3-onnx, so that the tests need no model file from
anywhere else.
"""
import sys

from onnx import TensorProto, checker, helper, save


def main():
    output = sys.argv[1]
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    shape = [size, size]
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["a", "b"], ["c"])],
        "matmul",
        [helper.make_tensor_value_info("a", TensorProto.FLOAT, shape),
         helper.make_tensor_value_info("b", TensorProto.FLOAT, shape)],
        [helper.make_tensor_value_info("c", TensorProto.FLOAT, shape)],
    )
    # Opset 13 and IR version 8 load in every ONNX Runtime of the last years.
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    checker.check_model(model)
    save(model, output)


if __name__ == "__main__":
    main()
