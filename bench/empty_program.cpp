// SPDX-License-Identifier: MIT
// bench/run's baseline: what a static program costs that does nothing.
int main()
{
	return 0;
}
