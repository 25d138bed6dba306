"""
Morvane is a fully implemented automatic differentiation engine with custom matrices and a full neural network architecture and training pipeline. It comes with Python bindings through PyBind11, allowing quick and easy development of networks through Python, backed by native code for speed and performance.
"""
from __future__ import annotations
import collections.abc
import typing
from . import operations
__all__: list[str] = ['BCELoss', 'CrossEntropyLoss', 'CrossEntropyLossWithLogits', 'ELU', 'GradientDescentOptimizer', 'Layer', 'LeakyReLU', 'Linear', 'MAELoss', 'MSELoss', 'Matrix', 'NeuralNetwork', 'Optimizer', 'ReLU', 'SGDOptimizer', 'SiLU', 'Sigmoid', 'Softmax', 'Tanh', 'Var', 'matmul', 'operations']
class Var:
    """
    A scalar value used for reverse-mode automatic differentiation.
    
    Build expressions with Var objects, then call `backward()` on the final output after setting its gradient to 1.0 to accumulate gradients.
    Var supports basic arithmetic operations, exponential operations, trigonometric functions, and activation functions.
    """
    @typing.overload
    def __add__(self, arg0: Var) -> Var:
        ...
    @typing.overload
    def __add__(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> Var:
        ...
    def __init__(self, initial: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Create a Var with an initial value.
        """
    @typing.overload
    def __mul__(self, arg0: Var) -> Var:
        ...
    @typing.overload
    def __mul__(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> Var:
        ...
    def __neg__(self) -> Var:
        ...
    def __pow__(self, power: typing.SupportsInt | typing.SupportsIndex) -> Var:
        ...
    def __radd__(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> Var:
        ...
    def __repr__(self) -> str:
        ...
    def __rmul__(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> Var:
        ...
    def __rsub__(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> Var:
        ...
    def __rtruediv__(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> Var:
        ...
    @typing.overload
    def __sub__(self, arg0: Var) -> Var:
        ...
    @typing.overload
    def __sub__(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> Var:
        ...
    @typing.overload
    def __truediv__(self, arg0: Var) -> Var:
        ...
    @typing.overload
    def __truediv__(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> Var:
        ...
    def abs(self) -> Var:
        """
        Take the absolute value |x| of the current variable.
        """
    @typing.overload
    def add(self, other: Var) -> Var:
        """
        Add another variable to the current variable.
        """
    @typing.overload
    def add(self, other: typing.SupportsFloat | typing.SupportsIndex) -> Var:
        """
        Add a double to the current variable.
        """
    def backward(self) -> None:
        """
        Perofrm backpropagation from the current variable, and accumulate gradients.

        A node is expanded only once every consumer ever recorded for it has propagated, so a
        value also used outside the graph below this one blocks everything beneath it: logits
        passed through softmax() for a log line before CrossEntropyLossWithLogits(labels,
        logits).backward() leave every weight gradient at 0.0. morvane.backward(loss) counts only
        the consumers inside that graph, starts from 1.0, and reaches every node below loss.
        """
    def cos(self) -> Var:
        """
        Take the cosine of the current variable.
        """
    def cot(self) -> Var:
        """
        Take the cotangent of the current variable.
        """
    def csc(self) -> Var:
        """
        Take the cosecant of the current variable.
        """
    @typing.overload
    def divide(self, other: Var) -> Var:
        """
        Divide another variable from the current variable.
        """
    @typing.overload
    def divide(self, other: typing.SupportsFloat | typing.SupportsIndex) -> Var:
        """
        Divide a double from the current variable.
        """
    def elu(self, alpha: typing.SupportsFloat | typing.SupportsIndex = 1.0) -> Var:
        """
        Apply the Exponential Linear Unit (ELU) activation function to the current variable.
        """
    def exp(self) -> Var:
        """
        Get the exponential value exp(var) of the current variable.
        """
    def getGrad(self) -> float:
        ...
    def getVal(self) -> float:
        ...
    def leakyRelu(self, alpha: typing.SupportsFloat | typing.SupportsIndex = 0.01) -> Var:
        """
        Apply the Leaky Rectified Exponential Linear Unit (Leaky ReLU) activation function to the current variable.
        """
    def log(self) -> Var:
        """
        Take the natural logarithm ln(x) of the current variable.
        """
    @typing.overload
    def multiply(self, other: Var) -> Var:
        """
        Multiply another variable with the current variable.
        """
    @typing.overload
    def multiply(self, other: typing.SupportsFloat | typing.SupportsIndex) -> Var:
        """
        Multiply a double with the current variable.
        """
    def pow(self, power: typing.SupportsInt | typing.SupportsIndex) -> Var:
        """
        Take the power of the current variable to an integer.
        """
    def relu(self) -> Var:
        """
        Apply the Rectified Linear Unit (ReLU) activation function to the current variable.
        """
    def resetGradAndParents(self) -> None:
        """
        Set the current gradient to 0.0 and clear any parent node references.
        """
    def sec(self) -> Var:
        """
        Take the secant of the current variable.
        """
    def setGrad(self, v: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    def setVal(self, v: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    def sigmoid(self) -> Var:
        """
        Apply the Sigmoid activation function to the current variable.
        """
    def silu(self) -> Var:
        """
        Apply the Sigmoid Linear Unit (SiLU) activation function to the current variable.
        """
    def sin(self) -> Var:
        """
        Take the sine of the current variable.
        """
    @typing.overload
    def subtract(self, other: Var) -> Var:
        """
        Subtract another variable from the current variable.
        """
    @typing.overload
    def subtract(self, other: typing.SupportsFloat | typing.SupportsIndex) -> Var:
        """
        Subtract a double from the current variable.
        """
    def tan(self) -> Var:
        """
        Take the tangent of the current variable.
        """
    def tanh(self) -> Var:
        """
        Apply the Hyperbolic Tangent (Tanh) activation function to the current variable.
        """
    @property
    def grad(self) -> float:
        """
        Current gradient of the variable
        """
    @grad.setter
    def grad(self, arg1: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def val(self) -> float:
        """
        Current value of the variable.
        """
    @val.setter
    def val(self, arg1: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
class Matrix:
    """
    A 2D Matrix of Var objects.
    
    Matrices support all the same operations as Var objects and accumulate gradients on all variables in the matrix.
    """
    @typing.overload
    def __add__(self, other: Matrix) -> Matrix:
        ...
    @typing.overload
    def __add__(self, other: typing.SupportsFloat | typing.SupportsIndex) -> Matrix:
        ...
    @typing.overload
    def __getitem__(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> Matrix:
        """
        Get a row from the Matrix.
        """
    @typing.overload
    def __getitem__(self, arg0: tuple) -> Var:
        """
        Get an item from the Matrix.
        """
    def __init__(self, rows: typing.SupportsInt | typing.SupportsIndex, cols: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Create a 2D Matrix of size (rows x cols) filled with 0s.
        """
    def __matmul__(self, other: Matrix) -> Matrix:
        ...
    def __mul__(self, other: typing.SupportsFloat | typing.SupportsIndex) -> Matrix:
        ...
    def __pow__(self, power: typing.SupportsInt | typing.SupportsIndex) -> Matrix:
        ...
    def __radd__(self, other: typing.SupportsFloat | typing.SupportsIndex) -> Matrix:
        ...
    def __repr__(self) -> str:
        ...
    def __rmul__(self, other: typing.SupportsFloat | typing.SupportsIndex) -> Matrix:
        ...
    @typing.overload
    def __setitem__(self, index: typing.SupportsInt | typing.SupportsIndex, value: collections.abc.Sequence) -> None:
        """
        Set a row in the Matrix.
        """
    @typing.overload
    def __setitem__(self, index: tuple, value: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Set an item in the Matrix to a new double.
        """
    @typing.overload
    def __setitem__(self, index: tuple, value: Var) -> None:
        """
        Set an item from the Matrix to a new variable.
        """
    @typing.overload
    def __sub__(self, other: Matrix) -> Matrix:
        ...
    @typing.overload
    def __sub__(self, other: typing.SupportsFloat | typing.SupportsIndex) -> Matrix:
        ...
    def __truediv__(self, other: typing.SupportsFloat | typing.SupportsIndex) -> Matrix:
        ...
    def abs(self) -> Matrix:
        """
        Take the absolute value |x| of each variable in the current matrix.
        """
    @typing.overload
    def add(self, other: Matrix) -> Matrix:
        """
        Add another matrix to the current matrix.
        """
    @typing.overload
    def add(self, other: typing.SupportsFloat | typing.SupportsIndex) -> Matrix:
        """
        Add a double to each variable in the current matrix.
        """
    def cos(self) -> Matrix:
        """
        Take the cosine of each variable in the current matrix.
        """
    def cot(self) -> Matrix:
        """
        Take the cotangent of each variable in the current matrix.
        """
    def csc(self) -> Matrix:
        """
        Take the cosecant of each variable in the current matrix.
        """
    def divide(self, other: typing.SupportsFloat | typing.SupportsIndex) -> Matrix:
        """
        Divide a double from each variable in teh current matrix.
        """
    def elu(self, alpha: typing.SupportsFloat | typing.SupportsIndex = 1.0) -> Matrix:
        """
        Apply the Exponential Linear Unit (ELU) activation function to each value in the current matrix.
        """
    def exp(self) -> Matrix:
        """
        Get the exponential value exp(var) of each variable in the current matrix.
        """
    def getGradsMatrix(self) -> str:
        """
        Get all of the gradients in the matrix.
        """
    def getValsMatrix(self) -> str:
        """
        Get all of the values in the matrix.
        """
    def leakyRelu(self, alpha: typing.SupportsFloat | typing.SupportsIndex = 0.01) -> Matrix:
        """
        Apply the Leaky Rectified Exponential Linear Unit (Leaky ReLU) activation function to each value in the current matrix.
        """
    def log(self) -> Matrix:
        """
        Take the natural logarithm ln(x) of each variable in the current matrix.
        """
    def matmul(self, other: Matrix) -> Matrix:
        """
        Matrix multiply the current matrix with another matrix.
        """
    def multiply(self, other: typing.SupportsFloat | typing.SupportsIndex) -> Matrix:
        """
        Multiply a double with each variable in the current matrix.
        """
    def pow(self, power: typing.SupportsInt | typing.SupportsIndex) -> Matrix:
        """
        Take the power of each variable in the current matrix to an integer.
        """
    def randomInit(self) -> None:
        """
        Randomly initialize all variables in the matrix with small values.
        """
    def relu(self) -> Matrix:
        """
        Apply the Rectified Linear Unit (ReLU) activation function to each value in the current matrix.
        """
    def resetGradAndParents(self) -> None:
        """
        Set all gradients in the matrix to 0.0 and clear any parent node references.
        """
    def sec(self) -> Matrix:
        """
        Take the secant of each variable in the current matrix.
        """
    def sigmoid(self) -> Matrix:
        """
        Apply the Sigmoid activation function to each value in the current matrix.
        """
    def silu(self) -> Matrix:
        """
        Apply the Sigmoid Linear Unit (SiLU) activation function to each value in the current matrix.
        """
    def sin(self) -> Matrix:
        """
        Take the sine of each variable in the current matrix.
        """
    def softmax(self) -> Matrix:
        """
        Apply the Softmax activation function to the current matrix.
        """
    @typing.overload
    def subtract(self, other: Matrix) -> Matrix:
        """
        Subtract another matrix from the current matrix.
        """
    @typing.overload
    def subtract(self, other: typing.SupportsFloat | typing.SupportsIndex) -> Matrix:
        """
        Subtract a double from each variable in the current matrix.
        """
    def tan(self) -> Matrix:
        """
        Take the tangent of each variable in the current matrix.
        """
    def tanh(self) -> Matrix:
        """
        Apply the Hyperbolic Tangent (Tanh) activation function to each value in the current matrix.
        """
    @property
    def cols(self) -> int:
        """
        Number of columns in the current 2D matrix.
        """
    @property
    def rows(self) -> int:
        """
        Number of rows in the current 2D matrix.
        """
class Layer:
    """
    Base class for all layers that can be added to a Neural Network.
    """
    @property
    def name(self) -> str:
        """
        Name of the current layer.
        """
    @property
    def trainable(self) -> bool:
        """
        Is the current layer trainable.
        """
class Linear(Layer):
    """
    Fully-connected Linear layer that can be added to a Neural Network.
    """
    def __init__(self, in_dim: typing.SupportsInt | typing.SupportsIndex, out_dim: typing.SupportsInt | typing.SupportsIndex, init: str = 'he') -> None:
        """
        Intitialize the weight matrix and bias vector of the current Linear layer with an initialization method for use in a Neural Network.
        """
    def forward(self: Layer, input: Matrix) -> Matrix:
        """
        Perform a single forward pass through the current Linear layer.
        """
    def optimizeWeights(self: Layer, learning_rate: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Once gardients have been accumulated from a loss function and backpropagation, optimize the weights by moving in the direction of the negative gradient.
        """
    def resetGrad(self: Layer) -> None:
        """
        Set all gradients in the weight matrix and bias vector to 0.0 and clear any parent node references.
        """
    @property
    def W(self) -> Matrix:
        """
        Weight matrix.
        """
    @property
    def b(self) -> Matrix:
        """
        Bias vector.
        """
class ReLU(Layer):
    def __init__(self) -> None:
        """
        Initialize the ReLU activation function for use in a Neural Network.
        """
    def forward(self, input: Matrix) -> Matrix:
        """
        Perform a single forward pass through the ReLU activation function.
        """
class LeakyReLU(Layer):
    def __init__(self, alpha: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Initialize the Leaky ReLU activation function for use in a Neural Network.
        """
    def forward(self, input: Matrix) -> Matrix:
        """
        Perform a single forward pass through the Leaky ReLU activation function.
        """
class Sigmoid(Layer):
    def __init__(self) -> None:
        """
        Initialize the Sigmoid activation function for use in a Neural Network.
        """
    def forward(self, input: Matrix) -> Matrix:
        """
        Perform a single forward pass through the Sigmoid activation function.
        """
class Tanh(Layer):
    def __init__(self) -> None:
        """
        Initialize the Tanh activation function for use in a Neural Network.
        """
    def forward(self, input: Matrix) -> Matrix:
        """
        Perform a single forward pass through the Tanh activation function.
        """
class SiLU(Layer):
    def __init__(self) -> None:
        """
        Initialize the SiLU activation function for use in a Neural Network.
        """
    def forward(self, input: Matrix) -> Matrix:
        """
        Perform a single forward pass through the SiLU activation function.
        """
class ELU(Layer):
    def __init__(self, alpha: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Initialize the ELU activation function for use in a Neural Network.
        """
    def forward(self, input: Matrix) -> Matrix:
        """
        Perform a single forward pass through the ELU activation function.
        """
class Softmax(Layer):
    def __init__(self) -> None:
        """
        Initialize the Softmax activation function for use in a Neural Network.
        """
    def forward(self, input: Matrix) -> Matrix:
        """
        Perform a single forward pass through the Softmax activation function.
        """
class NeuralNetwork:
    """
    A simple feed-forward neural network built from Matrix layers.
    """
    def __init__(self, layers: collections.abc.Sequence[Layer]) -> None:
        """
        Initialize the Neural Network with a list of Layers.
        """
    def __repr__(self) -> str:
        ...
    def addLayer(self, layer: Layer) -> None:
        """
        Add a layer to the end of the Neural Network.
        """
    def forward(self, input: Matrix) -> Matrix:
        """
        Perform a forward pass through the entire Neural Network, through each Layer.
        """
    def getLayers(self) -> list[Layer]:
        ...
    def getNetworkArchitecture(self) -> str:
        """
        Get the full architecture of the Neural Network with each Layer specified.
        """
    def loadWeights(self, path: str) -> None:
        """
        Load the weight matrices and bias vectors of every Linear layer into the Neural Network from a .bin file.
        """
    def saveWeights(self, path: str) -> None:
        """
        Save the weight matrices and bias vectors of every Linear layer in the Neural Network to a .bin file.
        """
    @property
    def layers(self) -> list[Layer]:
        """
        Neural network layers to use in the forward pass and to optimize.
        """
class Optimizer:
    """
    Base class for all optimizers for a Neural Network.
    """
    def optimize(self) -> None:
        """
        Optimize the weight matrices and bias vectors of every layer in a Neural Network once gradients have been accumulated through backpropagation.
        """
    def resetGrad(self) -> None:
        """
        Set all gradients for every layer's weight matrix and bias vector to 0.0 and clear any parent node references.
        """
class GradientDescentOptimizer(Optimizer):
    """
    Gradient descent optimizer for a Neural Network to update weight matrices and bias vectors.
    """
    def __init__(self, learning_rate: typing.SupportsFloat | typing.SupportsIndex, model: NeuralNetwork) -> None:
        """
        Intiialize the Gradient Descent optimizer with a learning rate and the Neural Network model to optimize.
        """
    def optimize(self: Optimizer) -> None:
        """
        Optimize the weight matrices and bias vectors of every layer in a Neural Network using the Gradient Descent algorithm once gradients have been accumulated through backpropagation.
        """
    def resetGrad(self: Optimizer) -> None:
        """
        Set all gradients for every layer's weight matrix and bias vector to 0.0 and clear any parent node references.
        """
class SGDOptimizer(Optimizer):
    """
    Stochastic gradient descent (SGD) optimizer with momentum/weight decay.
    """
    def __init__(self, learning_rate: typing.SupportsFloat | typing.SupportsIndex, model: NeuralNetwork, momentum: typing.SupportsFloat | typing.SupportsIndex = 0.0, weight_decay: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> None:
        """
        Intiialize the Stochastic Gradient Descent (SGD) optimizer with a learning rate, the Neural Network model to optimize, momentum, and weight decay.
        """
    def optimize(self: Optimizer) -> None:
        """
        Optimize the weight matrices and bias vectors of every layer in a Neural Network using the Stochastic Gradient Descent (SGD) algorithm once gradients have been accumulated through backpropagation.
        """
    def resetGrad(self: Optimizer) -> None:
        """
        Set all gradients for every layer's weight matrix and bias vector to 0.0 and clear any parent node references.
        """
def BCELoss(labels: Matrix, preds: Matrix, eps: typing.SupportsFloat | typing.SupportsIndex = 1e-07) -> Var:
    """
    Compute the Binary Cross-Entropy (BCE) Loss given a matrix of labels and a matrix of predictions.
    """
def CrossEntropyLoss(labels: Matrix, preds: Matrix, eps: typing.SupportsFloat | typing.SupportsIndex = 1e-09) -> Var:
    """
    Compute the Cross Entropy Loss given a matrix of labels and a matrix of predictions.
    """
def CrossEntropyLossWithLogits(labels: Matrix, logits: Matrix, eps: typing.SupportsFloat | typing.SupportsIndex = 1e-09) -> Var:
    """
    Compute the Cross Entropy with Logits Loss given a matrix of labels and a matrix of logits.
    """
def MAELoss(labels: Matrix, preds: Matrix) -> Var:
    """
    Compute the Mean Absolute Error (MAE) Loss given a matrix of labels and a matrix of predictions.
    """
def MSELoss(labels: Matrix, preds: Matrix) -> Var:
    """
    Compute the Mean Squared Error (MSE) Loss given a matrix of labels and a matrix of predictions.
    """
def matmul(A: Matrix, B: Matrix) -> Matrix:
    """
    Matrix multiply a matrix with another matrix.
    """
